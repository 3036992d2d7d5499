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

// A paced sender counts as on schedule when it offered at least
// OnScheduleShare of the paced rate over the run and was never further behind
// its schedule than MaxLateShare of the run's length. Further behind, the
// frames it then sent at once to catch up were a burst, and the run measured
// the burst, not the rate. (A sender that shares two cores with the
// application and the I/O manager is preempted now and then for a scheduler
// tick; the 1 % lets a one-second run absorb that, not a burst of the run's
// size.) The end-to-end benchmark judges by them, the table prints them.
inline constexpr double OnScheduleShare = 0.99;
inline constexpr double MaxLateShare = 0.01;

// One "name<TAB>counter<TAB>value" line per figure, and a first line that
// says whether the verifier's bookkeeping was compiled in.
void WriteFigures(const std::string& Path, const Figures& Medians, bool VerifierBuild);

// Prints the table from a free build's figures and, if given, a verifier
// build's; returns a process exit status.
int PrintTable(const std::string& FreePath, const std::string& VerifierPath);

}  // namespace kestrel::bench
