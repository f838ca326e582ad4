#pragma once

// Results of the library's functions.
enum H264Result
{
    Q264_OK = 1,
    Q264_OUT_OF_MEMORY = -2,
    Q264_REFUSED = -3,          // parameter set refused
    Q264_OUTPUT_MISMATCH = -4,  // output description does not fit the picture
    Q264_DECODE_FAILED = -10,
    Q264_REORDER_OVERRUN = -12,  // reference list modification commands overrun
};
