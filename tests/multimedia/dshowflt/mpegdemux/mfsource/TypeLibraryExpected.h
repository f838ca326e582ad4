/*
 * Holds, as constant tables, what a COM type library is expected to contain, so that a library can
 * be compared with it row by row. Four small aggregate structs give the row shapes, and the arrays
 * below fill them by position, so the order of the struct fields is part of the data format.
 * Member tables describe interface members, and further tables hold enumeration values, text
 * constants and the position of each type. The tables are tied together by name only: each
 * enumeration's name appears again in kLibraryOrder, so a rename must be made in both places.
 * Being const at namespace scope, the arrays are separate copies in each source file that includes
 * them.
 */
#pragma once
// The expected description of the type library: every type, member and
// constant, in the library's order.
#include <windows.h>
#include <oleauto.h>

#include <utility>
#include <vector>

namespace typelibexpected {

// The three short names keep a member row narrow. They stand for Automation's own INVOKEKIND
// values, so a kind read from a FUNCDESC can be compared with them directly.
const INVOKEKIND FUNC = INVOKE_FUNC;
// A property that can be read and written has a GET row and a PUT row under the same id. Their
// order is not uniform: id 6 lists PUT first, id 10 lists GET first.
const INVOKEKIND GET = INVOKE_PROPERTYGET;
// This is the put by value. Automation has a separate kind, INVOKE_PROPERTYPUTREF, for a put by
// reference, and no row uses it: even CallbackObj, which takes an IUnknown*, is expected as a
// plain put.
const INVOKEKIND PUT = INVOKE_PROPERTYPUT;

// One row stands for one function description, not for one name, so Flags takes two rows. Within a
// table the id alone is therefore ambiguous, and id and kind together identify a row. The struct
// has no default values and is filled by position: a field put in the middle shifts the meaning of
// every initializer after it.
struct Member
{
    // The dispatch id that a late-bound caller passes to Invoke. It is part of the interface's
    // contract, so renumbering a row means expecting a library that breaks such callers.
    DISPID id;
    // Points to a string literal, so a comparison has to look at the characters; equal names need
    // not have equal addresses.
    const char* name;
    // Tells the two halves of a property apart. For id 23, GET goes with an [out,retval] double*
    // and PUT with an [in] double.
    INVOKEKIND kind;
    // True in one row only, EventNotification with id 5, whose help text also marks it as
    // internal.
    bool hidden;
    // Parameters are separated by a semicolon and one space, and a pointer's star stays with its
    // type. The result of a GET is written as a trailing [out,retval] parameter, not as a return
    // type. The value given to a PUT has no name: StreamFlags reads "[in] long nStreamPID; [in]
    // long", where only the index parameter is named.
    const char* params;  // "[attributes] type name; ..." as the library shows them
    // Long texts are split into adjacent literals, which the compiler joins with nothing between
    // them. The space at the end of a piece is therefore part of the expected text, and losing it
    // would run two words together.
    const char* help;
};

// The vector lets each enumeration have its own number of values. It also means that these rows
// are built at run time during static initialization, unlike the other row types, which hold only
// plain values and pointers to literals.
struct Enumeration
{
    // The key that links this row to a TKIND_ENUM entry of kLibraryOrder, so the spelling must be
    // the same in both.
    const char* name;
    // Values are signed 32-bit, so error codes with the top bit set are cast and become negative:
    // 0x80050010 is 2147811344 unsigned and -2147155952 as a LONG. An expected value printed in
    // decimal will show the negative form.
    std::vector<std::pair<const char*, LONG>> values;
};

// Both halves are text. The value is not a number or a byte array, so it can't go into an
// Enumeration row.
struct Constant
{
    // The name identifies the constant; the value can't, because several names share one.
    const char* name;
    // Sixteen two-character groups in upper case, separated by single spaces, 47 characters in
    // all. A text comparison depends on case and spacing. The four UMID rows contain the letters
    // XY in one group, so not every value can be parsed as hexadecimal bytes.
    const char* value;
};

// One row for each type in the library, whatever its kind. The details of a type, where they are
// listed, are in the other tables.
struct LibraryEntry
{
    // Zero-based, as ITypeLib::GetTypeInfo counts. It is written out although it equals the row's
    // position in the array, so a mismatch can be reported with its number.
    UINT index;
    // IVXFMpgSourceCallback is the one entry expected as TKIND_INTERFACE, so it is not described
    // through a dispatch half as the three TKIND_DISPATCH entries are.
    TYPEKIND kind;  // TKIND_DISPATCH: a dual interface's dispatch half
    // For an enumeration this must equal Enumeration::name, since nothing else connects the two
    // tables.
    const char* name;
};

// IVXFMpgSource in vtable order.
const Member kSourceMembers[] = {
    {1, "CallbackObj", PUT, false, "[in] IUnknown*", "Set the user callback that will be called with the private data"},
    {1, "CallbackObj", GET, false, "[out,retval] IUnknown** pCallback",
     "Get the user callback being called with the private data"},
    {2, "CallInSameThread", PUT, false, "[in] VARIANT_BOOL",
     "If TRUE the callback will be called in the main thread (slower). If FALSE, the callback will be called in "
     "another thread (faster)."},
    {2, "CallInSameThread", GET, false, "[out,retval] VARIANT_BOOL* pbVal",
     "If TRUE the callback will be called in the main thread (slower). If FALSE, the callback will be called in "
     "another thread (faster)."},
    {3, "GetKlvParser", FUNC, false, "[in] long streamPID; [out,retval] IVXKlvParser** pVal",
     "Get a IVXKLVParser interface corresponding to a certain stream"},
    {4, "IsStreaming", GET, false, "[out,retval] VARIANT_BOOL* pVal", "Find out whether we are streaming or not"},
    {5, "EventNotification", FUNC, true,
     "[in] EventNotificationConstants lEventType; [in] double Param1; [in] double Param2", "For internal use only"},
    {6, "Flags", PUT, false, "[in] long", "Set the demux flags"},
    {6, "Flags", GET, false, "[out,retval] long* pVal", "Get the demux flags"},
    {7, "ConvertPTSToStreamPosition", FUNC, false, "[in] double PTS; [out] double* pStreamPosition",
     "Convert the PTS to stream position (in seconds)"},
    {8, "StreamPosition", GET, false, "[out,retval] double* pStreamPosition",
     "Get the current stream position (in seconds)"},
    {9, "RefreshPosition", FUNC, false, "[in] long Flags",
     "Update the values of the position properties (BaseStreamXXX, CurrentStreamXXX, StartStreamXXX, FirstStreamXXX, "
     "LastStreamPXXX)"},
    {10, "CurrentStreamPTS", GET, false, "[out,retval] double* pPTS", "Get the current stream position in PTS units"},
    {10, "CurrentStreamPTS", PUT, false, "[in] double", "Set the current stream position in PTS units"},
    {11, "BaseStreamPTS", GET, false, "[out,retval] double* PTS", "Get the base stream position in PTS units"},
    {12, "LastStreamPTS", GET, false, "[out,retval] double* PTS", "Get the last stream position in PTS units"},
    {13, "FirstStreamPTS", GET, false, "[out,retval] double* PTS", "Get the first stream position in PTS units"},
    {14, "StartStreamPTS", GET, false, "[out,retval] double* PTS", "Get the start stream position in PTS units"},
    {15, "GetKlvSubkeyParser", FUNC, false, "[in] VARIANT Key; [out,retval] IVXKlvParser** pVal",
     "Get a IVXKLVParser interface for a certain group"},
    {16, "DurationCheckInterval", GET, false, "[out,retval] double* Interval",
     "Get the frequency with which we update the duration (in seconds)"},
    {16, "DurationCheckInterval", PUT, false, "[in] double",
     "Set the frequency with which we update the duration (in seconds)"},
    {17, "ConvertPTSToFrame", FUNC, false, "[in] double PTS; [out] double* pFrame", "Convert a PTS to a frame number"},
    {18, "ConvertFrameToPTS", FUNC, false, "[in] double Frame; [out] double* pPTS", "Convert a PTS to a frame number"},
    {19, "StreamCount", GET, false, "[out,retval] long* pCount",
     "Get the number of streams described in the last program map"},
    {20, "GetStreamInfo", FUNC, false,
     "[in] long streamIndex; [out] long* pStreamPID; [out] long* pStreamType; [out] VARIANT* pStreamDescriptor",
     "Get the information for a particular stream"},
    {21, "StreamFlags", PUT, false, "[in] long nStreamPID; [in] long", "Set the stream flags"},
    {22, "LastStreamOffset", GET, false, "[out,retval] double* pOffset", "Get the last stream position in bytes"},
    {23, "CurrentStreamOffset", GET, false, "[out,retval] double* pOffset", "Get the current stream position in bytes"},
    {23, "CurrentStreamOffset", PUT, false, "[in] double", "Set the current stream position in bytes"},
    {24, "FirstStreamOffset", GET, false, "[out,retval] double* pOffset", "Get the first stream position in bytes"},
    {25, "BaseStreamOffset", GET, false, "[out,retval] double* pOffset", "Get the base stream position in bytes"},
    {26, "StartStreamOffset", GET, false, "[out,retval] double* pOffset", "Get the start stream position in bytes"},
    {27, "AutoLive", GET, false, "[out,retval] VARIANT_BOOL* pAutoLive", "Get the value of the AutoLive property"},
    {27, "AutoLive", PUT, false, "[in] VARIANT_BOOL", "Enable/Disable AutoLive property"},
    {28, "AutoLiveTolerance", GET, false, "[out,retval] double* pAutoLiveTolerance",
     "Get the AutoLive tolerance (in seconds)"},
    {28, "AutoLiveTolerance", PUT, false, "[in] double", "Set the AutoLive tolerance (in seconds)"},
    {29, "FirstStreamTime", GET, false, "[out,retval] double* pTime", "Get the first stream position in seconds"},
    {30, "BaseStreamTime", GET, false, "[out,retval] double* pTime", "Get the base stream position in seconds"},
    {31, "CurrentStreamTime", GET, false, "[out,retval] double* pTime", "Get the current stream position in seconds"},
    {31, "CurrentStreamTime", PUT, false, "[in] double", "Set the current stream position in seconds"},
    {32, "LastStreamTime", GET, false, "[out,retval] double* pTime", "Get the last stream position in seconds"},
};
// Ids 1 to 5; kKlvParserMembers goes on at 6, and no id occurs in both tables. FindKey and
// FindKeyStr differ only in how the key is passed, VARIANT* or BSTR, and share the remaining
// parameters.
const Member kKlvParser1Members[] = {
    {1, "AddData", FUNC, false, "[in] VARIANT* pData; [in] long lDataSize; [in] long Flags",
     "Add data to the parsing buffer"},
    {2, "Count", GET, false, "[out,retval] long* pCount", "Get the number of keys in the buffer"},
    {3, "GetKey", FUNC, false,
     "[in] long keyIndex; [out] VARIANT* pKey; [out] VARIANT* pKeyData; [out] long* pDataSize",
     "Get a key by its index"},
    {4, "FindKey", FUNC, false,
     "[in] VARIANT* pKeyToFind; [in] long searchFlags; [out] VARIANT* pKey; [out] VARIANT* pKeyData; [out] long* "
     "pDataSize",
     "Find a certain key, passing the key as a VARIANT"},
    {5, "FindKeyStr", FUNC, false,
     "[in] BSTR pKeyToFind; [in] long searchFlags; [out] VARIANT* pKey; [out] VARIANT* pKeyData; [out] long* pDataSize",
     "Find a certain key, passing the key as a BSTR"},
};
// Numbering starts at 6, after the five members of kKlvParser1Members, so an id here is not the
// row's position plus one. FindKeyInt returns the data and its size but, unlike FindKey and
// FindKeyStr, no key.
const Member kKlvParserMembers[] = {
    {6, "SetParentKey", FUNC, false,
     "[in] VARIANT* pParentKey; [in] long parentGroup; [out] long* pKeyLength; [out] long* pDataLength",
     "Set the parent key and hint flags"},
    {7, "FindKeyInt", FUNC, false,
     "[in] long nKeyToFind; [in] long searchFlags; [out] VARIANT* pKeyData; [out] long* pDataSize",
     "Find a certain local key, passing the key as an int"},
};
// Rows follow the library's order of enumerations, but a row number equals the library index only
// for rows 0 to 11; rows 12, 13 and 14 are at 17, 19 and 20. The sixteen KLVGROUPS_LOCAL_x_y
// values are 3 + 8 * (a + 4 * b), where a is the place of x in 1, BER, 2, 4 and b the place of y
// in BER, 1, 2, 4. For LOCAL_2_4, a is 2 and b is 3, which gives 3 + 8 * 14 = 115. KLVGROUPS_LOCAL
// has the same value as KLVGROUPS_LOCAL_1_BER, 3.
const Enumeration kEnumerations[] = {
    {"DemuxFlagConstants", {{"DemuxFlag_IgnoreCorruptedPackets", 1}}},
    {"LOADSTATUSConstant", {{"AM_LOADSTATUS_PROGRAM_PACKET_RECEIVED", 256}}},
    {"DataFlagConstants",
     {{"DataFlag_BeginSample", 1},
      {"DataFlag_EndSample", 2},
      {"DataFlag_IsKLV", 4},
      {"DataFlag_IsAscii", 8},
      {"DataFlag_IsBinary", 16},
      {"DataFlag_IsSyncPoint", 32},
      {"DataFlag_EndOfStream", 64}}},
    {"ErrorConstants",
     {{"KLV_KEY_NOT_FOUND", static_cast<LONG>(0x80050010U)},
      {"KLV_BAD_KEY", static_cast<LONG>(0x80050011U)},
      {"E_REBUILDNEEDED", static_cast<LONG>(0x80050012U)}}},
    {"SearchKeyConstants",
     {{"SearchKey_Exact", 1},
      {"SearchKey_AnyVersion", 2},
      {"SearchKey_DesignatorOnly", 3},
      {"SearchKey_Recursive", 16}}},
    {"KlvOffsetConstants",
     {{"KLVOFFSET_REGISTRYCATEGORY", 4},
      {"KLVOFFSET_REGISTRYDESIGNATOR", 5},
      {"KLVOFFSET_STRUCTUREDESIGNATOR", 6},
      {"KLVOFFSET_VERSIONNUMBER", 7},
      {"KLVOFFSET_ITEMDESIGNATOR", 8}}},
    {"RegistryCategoryConstants",
     {{"REGISTRYCATEGORY_DICTIONARY", 1},
      {"REGISTRYCATEGORY_GROUPS", 2},
      {"REGISTRYCATEGORY_WRAPPERS", 3},
      {"REGISTRYCATEGORY_LABELS", 4}}},
    {"KlvDictionaryConstants",
     {{"KLVDICTIONARY_METADATA", 1},
      {"KLVDICTIONARY_ESSENCE", 2},
      {"KLVDICTIONARY_CONTROL", 3},
      {"KLVDICTIONARY_TYPES", 4}}},
    {"KlvGroupConstants",
     {{"KLVGROUPS_UNIVERSAL", 1},    {"KLVGROUPS_GLOBAL", 2},       {"KLVGROUPS_LOCAL_1_BER", 3},
      {"KLVGROUPS_VARIABLEPACK", 4}, {"KLVGROUPS_FIXEDPACK", 5},    {"KLVGROUPS_LOCAL_BER_BER", 11},
      {"KLVGROUPS_LOCAL_2_BER", 19}, {"KLVGROUPS_LOCAL_4_BER", 27}, {"KLVGROUPS_LOCAL_1_1", 35},
      {"KLVGROUPS_LOCAL_BER_1", 43}, {"KLVGROUPS_LOCAL_2_1", 51},   {"KLVGROUPS_LOCAL_4_1", 59},
      {"KLVGROUPS_LOCAL_1_2", 67},   {"KLVGROUPS_LOCAL_BER_2", 75}, {"KLVGROUPS_LOCAL_2_2", 83},
      {"KLVGROUPS_LOCAL_4_2", 91},   {"KLVGROUPS_LOCAL_1_4", 99},   {"KLVGROUPS_LOCAL_BER_4", 107},
      {"KLVGROUPS_LOCAL_2_4", 115},  {"KLVGROUPS_LOCAL_4_4", 123}}},
    {"DeprecatedConstants", {{"KLVGROUPS_LOCAL", 3}}},
    {"KlvWrapperConstants", {{"KLVWRAPPERS_SIMPLE", 1}, {"KLVWRAPPERS_COMPLEX", 2}}},
    {"KlvLabelConstants", {{"KLVLABELS_LABEL", 4}}},
    {"EventNotificationConstants",
     {{"EVENTTYPE_DISCONTINUITY", 0},
      {"EVENTTYPE_REBUILDNEEDED", 1},
      {"EVENTTYPE_CORRUPTEDPACKET", 2},
      {"EVENTTYPE_COMPRESSIONCHANGED", 3},
      {"EVENTTYPE_SIZECHANGED", 4},
      {"EVENTTYPE_DECODINGSTOPPED", 5},
      {"EVENTTYPE_ENDOFSTREAM", 6},
      {"EVENTTYPE_PROGRAMMAPPACKET", 7}}},
    {"FileTypeConstants", {{"Mpeg2_Other_Stream", 0}, {"Mpeg2_Program_Stream", 1}, {"Mpeg2_Transport_Stream", 2}}},
    {"PTSTypeConstants", {{"PTS_Invalid", 0}, {"PTS_Calculated", 1}, {"PTS_Valid", 2}}},
};
// Look rows up by name, not by value: KlvKey_EpisodeNumber and KlvKey_MissionID have the same
// text, as do KlvKey_DeviceLatitude and KlvKey_SensorLatitude. A map keyed by value would lose
// entries.
const Constant kConstants[] = {
    {"KlvKey_UserDefinedTimeStamp", "06 0E 2B 34 01 01 01 03 07 02 01 01 01 05 00 00"},
    {"KlvKey_UnixTimeStamp", "06 0E 2B 34 01 01 01 04 07 02 01 01 01 05 00 00"},
    {"KlvKey_TimingReconciliationSet", "06 0E 2B 34 02 01 01 01 07 02 01 03 01 00 00 00"},
    {"KlvKey_TimingBiasCorrection", "06 0E 2B 34 01 01 01 04 03 01 03 03 03 01 00 00"},
    {"KlvKey_TimingBiasCorrectionDescription", "06 0E 2B 34 01 01 01 03 03 01 03 03 04 00 00 00"},
    {"KlvKey_TimingItemDesignatorID", "06 0E 2B 34 01 01 01 03 01 03 02 00 00 00 00 00"},
    {"KlvKey_StartDateTime_UTC", "06 0E 2B 34 01 01 01 01 07 02 01 02 01 01 00 00"},
    {"KlvKey_EventStartDateTime_UTC", "06 0E 2B 34 01 01 01 01 07 02 01 02 07 01 00 00"},
    {"KlvKey_SensorRollAngle", "06 0E 2B 34 01 01 01 01 07 01 10 01 01 00 00 00"},
    {"KlvKey_AngleToNorth", "06 0E 2B 34 01 01 01 01 07 01 10 01 02 00 00 00"},
    {"KlvKey_ObliquityAngle", "06 0E 2B 34 01 01 01 01 07 01 10 01 03 00 00 00"},
    {"KlvKey_FieldOfViewVertical", "06 0E 2B 34 01 01 01 07 04 20 02 01 01 0A 01 00"},
    {"KlvKey_FieldOfViewHorizontal", "06 0E 2B 34 01 01 01 02 04 20 02 01 01 08 00 00"},
    {"KlvKey_DeviceAltitude", "06 0E 2B 34 01 01 01 01 07 01 02 01 02 02 00 00"},
    {"KlvKey_DeviceLatitude", "06 0E 2B 34 01 01 01 03 07 01 02 01 02 04 02 00"},
    {"KlvKey_DeviceLongitude", "06 0E 2B 34 01 01 01 03 07 01 02 01 02 06 02 00"},
    {"KlvKey_ImageSourceDevice", "06 0E 2B 34 01 01 01 01 04 20 01 02 01 01 00 00"},
    {"KlvKey_EpisodeNumber", "06 0E 2B 34 01 01 01 01 01 05 05 00 00 00 00 00"},
    {"KlvKey_DeviceDesignation", "06 0E 2B 34 01 01 01 01 01 01 20 01 00 00 00 00"},
    {"KlvKey_MissionID", "06 0E 2B 34 01 01 01 01 01 05 05 00 00 00 00 00"},
    {"KlvKey_PlatformHeadingAngle", "06 0E 2B 34 01 01 01 07 07 01 10 01 06 00 00 00"},
    {"KlvKey_PlatformPitchAngle", "06 0E 2B 34 01 01 01 07 07 01 10 01 05 00 00 00"},
    {"KlvKey_PlatformRollAngle", "06 0E 2B 34 01 01 01 07 07 01 10 01 04 00 00 00"},
    {"KlvKey_PlatformDesignation", "06 0E 2B 34 01 01 01 01 01 01 20 01 00 00 00 00"},
    {"KlvKey_ImageSourceSensor", "06 0E 2B 34 01 01 01 01 04 20 01 02 01 01 00 00"},
    {"KlvKey_ImageCoordinateSystem", "06 0E 2B 34 01 01 01 01 07 01 01 01 00 00 00 00"},
    {"KlvKey_SensorLatitude", "06 0E 2B 34 01 01 01 03 07 01 02 01 02 04 02 00"},
    {"KlvKey_SensorLongitude", "06 0E 2B 34 01 01 01 03 07 01 02 01 02 06 02 00"},
    {"KlvKey_SensorTrueAltitude", "06 0E 2B 34 01 01 01 01 07 01 02 01 02 02 00 00"},
    {"KlvKey_SensorHorizontalFieldofView", "06 0E 2B 34 01 01 01 02 04 20 02 01 01 08 00 00"},
    {"KlvKey_SlantRange", "06 0E 2B 34 01 01 01 01 07 01 08 01 01 00 00 00"},
    {"KlvKey_TargetWidth", "06 0E 2B 34 01 01 01 01 07 01 09 02 01 00 00 00"},
    {"KlvKey_FrameCenterLatitude", "06 0E 2B 34 01 01 01 01 07 01 02 01 03 02 00 00"},
    {"KlvKey_FrameCenterLongitude", "06 0E 2B 34 01 01 01 01 07 01 02 01 03 04 00 00"},
    {"KlvKey_FrameCenterElevation", "06 0E 2B 34 01 01 01 06 07 01 02 03 10 00 00 00"},
    {"KlvKey_CornerLatitudePoint1", "06 0E 2B 34 01 01 01 03 07 01 02 01 03 07 01 00"},
    {"KlvKey_CornerLongitudePoint1", "06 0E 2B 34 01 01 01 03 07 01 02 01 03 0B 01 00"},
    {"KlvKey_CornerLatitudePoint2", "06 0E 2B 34 01 01 01 03 07 01 02 01 03 08 01 00"},
    {"KlvKey_CornerLongitudePoint2", "06 0E 2B 34 01 01 01 03 07 01 02 01 03 0C 01 00"},
    {"KlvKey_CornerLatitudePoint3", "06 0E 2B 34 01 01 01 03 07 01 02 01 03 09 01 00"},
    {"KlvKey_CornerLongitudePoint3", "06 0E 2B 34 01 01 01 03 07 01 02 01 03 0D 01 00"},
    {"KlvKey_CornerLatitudePoint4", "06 0E 2B 34 01 01 01 03 07 01 02 01 03 0A 01 00"},
    {"KlvKey_CornerLongitudePoint4", "06 0E 2B 34 01 01 01 03 07 01 02 01 03 0E 01 00"},
    {"KlvKey_SecurityClassification", "06 0E 2B 34 01 01 01 03 02 08 02 01 00 00 00 00"},
    {"KlvKey_NonUSClassifyingCountryCodeMethod", "06 0E 2B 34 01 01 01 03 07 01 20 01 02 07 00 00"},
    {"KlvKey_NonUSClassifyingCountryCode", "06 0E 2B 34 01 01 01 03 07 01 20 01 02 08 00 00"},
    {"KlvKey_SecurityCaveats", "06 0E 2B 34 01 01 01 03 02 08 02 02 00 00 00 00"},
    {"KlvKey_ReleasingInstructions", "06 0E 2B 34 01 01 01 03 07 01 20 01 02 09 00 00"},
    {"KlvKey_ClassifiedBy", "06 0E 2B 34 01 01 01 03 02 08 02 03 00 00 00 00"},
    {"KlvKey_ClassificationReason", "06 0E 2B 34 01 01 01 03 02 08 02 04 00 00 00 00"},
    {"KlvKey_DeclassificationDate", "06 0E 2B 34 01 01 01 03 02 08 02 05 00 00 00 00"},
    {"KlvKey_DerivedFrom", "06 0E 2B 34 01 01 01 03 02 08 02 06 00 00 00 00"},
    {"KlvKey_ClassificationAndMarkingSystem", "06 0E 2B 34 01 01 01 03 02 08 02 08 00 00 00 00"},
    {"KlvKey_ObjectCountryCodeMethod", "06 0E 2B 34 01 01 01 03 07 01 20 01 02 06 00 00"},
    {"KlvKey_ObjectCountryCode", "06 0E 2B 34 01 01 01 03 07 01 20 01 02 01 01 00"},
    {"KlvKey_ClassificationComment", "06 0E 2B 34 01 01 01 03 02 08 02 07 00 00 00 00"},
    {"KlvKey_UMIDVideo", "06 0E 2B 34 01 01 01 01 01 01 01 XY 00 00 00 00"},
    {"KlvKey_UMIDAudio", "06 0E 2B 34 01 01 01 01 01 01 02 XY 00 00 00 00"},
    {"KlvKey_UMIDData", "06 0E 2B 34 01 01 01 01 01 01 03 XY 00 00 00 00"},
    {"KlvKey_UMIDSystem", "06 0E 2B 34 01 01 01 01 01 01 04 XY 00 00 00 00"},
    {"KlvKey_StreamID", "06 0E 2B 34 01 01 01 03 01 03 04 02 00 00 00 00"},
    {"KlvKey_TransportStreamID", "06 0E 2B 34 01 01 01 03 01 03 04 03 00 00 00 00"},
    {"KlvKey_SecurityItemDesignatorID", "06 0E 2B 34 01 01 01 03 01 03 06 01 00 00 00 00"},
};
// Indexes run from 0 to 20 without a gap, so a type inserted in the middle renumbers every row
// after it. Fifteen rows are enumerations, one for each row of kEnumerations and in the same
// relative order. The member tables above do not follow this order: IVXKlvParser is at 15, before
// IVXKlvParser1 at 16, while kKlvParser1Members comes first.
const LibraryEntry kLibraryOrder[] = {
    {0, TKIND_ENUM, "DemuxFlagConstants"},          {1, TKIND_ENUM, "LOADSTATUSConstant"},
    {2, TKIND_ENUM, "DataFlagConstants"},           {3, TKIND_ENUM, "ErrorConstants"},
    {4, TKIND_ENUM, "SearchKeyConstants"},          {5, TKIND_ENUM, "KlvOffsetConstants"},
    {6, TKIND_ENUM, "RegistryCategoryConstants"},   {7, TKIND_ENUM, "KlvDictionaryConstants"},
    {8, TKIND_ENUM, "KlvGroupConstants"},           {9, TKIND_ENUM, "DeprecatedConstants"},
    {10, TKIND_ENUM, "KlvWrapperConstants"},        {11, TKIND_ENUM, "KlvLabelConstants"},
    {12, TKIND_MODULE, "VXFMpgSourceConstants"},    {13, TKIND_COCLASS, "VXFMpgSourceP"},
    {14, TKIND_DISPATCH, "IVXFMpgSource"},          {15, TKIND_DISPATCH, "IVXKlvParser"},
    {16, TKIND_DISPATCH, "IVXKlvParser1"},          {17, TKIND_ENUM, "EventNotificationConstants"},
    {18, TKIND_INTERFACE, "IVXFMpgSourceCallback"}, {19, TKIND_ENUM, "FileTypeConstants"},
    {20, TKIND_ENUM, "PTSTypeConstants"},
};

}  // namespace typelibexpected
