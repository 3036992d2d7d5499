// The figures of a run: the median of every benchmark over its repetitions,
// kept by a reporter while the run prints its usual console output, written
// to a file, and turned into the one table that compares them.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace kestrel::bench {

// name -> counter -> median value ("items_per_second", "bytes_per_second",
// and the benchmark's own counters).
using Figures = std::map<std::string, std::map<std::string, double>>;

class MedianCollector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& Runs) override;
    const Figures& Collected() const { return Medians; }

private:
    Figures Medians;
};

// One "name<TAB>counter<TAB>value" line per figure, and a first line that
// says whether the verifier's bookkeeping was compiled in.
void WriteFigures(const std::string& Path, const Figures& Medians, bool VerifierBuild);

// Prints the table from a free build's figures and, if given, a verifier
// build's; returns a process exit status.
int PrintTable(const std::string& FreePath, const std::string& VerifierPath);

}  // namespace kestrel::bench
