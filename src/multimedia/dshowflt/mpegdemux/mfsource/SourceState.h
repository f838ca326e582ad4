#pragma once

// States of the media source; its streams use STATE_STOPPED to STATE_SHUTDOWN.
enum SourceState
{
    STATE_INVALID = 0,
    STATE_OPENING = 1,
    STATE_STOPPED = 2,
    STATE_PAUSED = 3,
    STATE_STARTED = 4,
    STATE_SHUTDOWN = 5,
};
