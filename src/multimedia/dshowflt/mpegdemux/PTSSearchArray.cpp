#include "PTSSearchArray.h"

PTSSearchEntry* FindPTSSearchEntry(const PTSSearchArray& array, int pid, int substream)
{
    for (int i = 0; array.entries && i < array.count; ++i)
    {
        PTSSearchEntry& e = array.entries[i];
        if (e.pid == pid && (substream == -1 || e.substream == substream))
            return &e;
    }
    return nullptr;
}

BOOL ClearPTSSearchEntryMarks(PTSSearchArray& array)
{
    BOOL noneOpen = TRUE;
    for (int i = 0; array.entries && i < array.count; ++i)
    {
        PTSSearchEntry& e = array.entries[i];
        if (!e.open)
            continue;
        if (e.count < 1 || e.passed)
            e.open = 0;
        else
            noneOpen = FALSE;
    }
    return noneOpen;
}
