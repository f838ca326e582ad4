#pragma once
// Reads the checked CSV tables of data/ (one header line, comma separated,
// empty cells allowed) for the table tests.
#include "Fixtures.h"
#include <cstdlib>
#include <string>
#include <vector>

struct CsvTable
{
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;

    // Index of a column, -1 when there is none.
    int Column(const std::string& name) const
    {
        for (size_t i = 0; i < header.size(); ++i)
            if (header[i] == name)
                return (int)i;
        return -1;
    }
    const std::string& Cell(size_t row, const std::string& name) const
    {
        static const std::string none;
        int c = Column(name);
        if (c < 0 || row >= rows.size() || (size_t)c >= rows[row].size())
            return none;
        return rows[row][(size_t)c];
    }
    int Int(size_t row, const std::string& name) const { return atoi(Cell(row, name).c_str()); }
};

inline bool ReadCsv(const std::string& name, CsvTable* table)
{
    std::vector<std::string> lines;
    if (!fixtures::ReadLinesAt(std::string(H264_TABLE_DIR) + "/" + name, &lines) || lines.empty())
        return false;
    table->header = fixtures::SplitComma(lines[0]);
    table->rows.clear();
    for (size_t i = 1; i < lines.size(); ++i)
        table->rows.push_back(fixtures::SplitComma(lines[i]));
    return true;
}
