/*
 * Reads a file of JSON lines into memory and prints a Markdown report from it on standard output.
 * The rows stay unchanged after loading, and small lookup lambdas pick from them by mode, label,
 * chain and concurrency, so the order of rows in the file matters little. One pass collects the
 * labels; each label then gets its throughput table, stage breakdown and ledger comparison,
 * followed by the unlabelled sections. Along the way these sections append goals to a shared list,
 * which is why the goals table has to be printed last.
 */
#pragma once
// The table of one benchmark run, from the JSON lines the measuring modes printed: Corvane
// beside its floor at each concurrency, the stage breakdown, the ledger beside bare
// Connector/C, the cheapest path beside a bare gRPC server, memory, and the goals as
// ratios measured in this one run.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace corvane::bench {

// Returns 0 however many goals were missed; a miss shows only in the printed text. A file that
// cannot be opened yields no rows, so the headings appear with "0 of 0 goals met".
inline int printReport(const std::string& path) {
  using nlohmann::json;
  std::ifstream in(path);
  std::vector<json> rows;
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions turned off, a line that is not JSON comes back as a discarded value, so
    // stray output between the measurements is skipped. Non-objects are dropped too, because the
    // value() lookups below throw on them.
    auto j = json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.is_object()) rows.push_back(j);
  }
  // A measurement repeated in one run counts by its best repetition (the most transfers
  // per second): on a shared machine, the others were disturbed by something else.
  auto find = [&](const std::string& mode, const std::string& label, const std::string& chain,
                  int concurrency) -> const json* {
    // The result points into `rows`, so `rows` must not grow or be reordered while such a pointer
    // is in use. Null means that the combination was not measured.
    const json* best = nullptr;
    for (const auto& r : rows) {
      if (r.value("mode", "") == mode && r.value("label", "") == label &&
          r.value("chain", "") == chain && r.value("concurrency", 0) == concurrency) {
        // Repetitions at 410, 455 and 430 tx/s yield the 455 row, and its latency, CPU and memory
        // figures come along from that same repetition. On a tie the earlier row stays.
        if (!best || r.value("tps", 0.0) > best->value("tps", 0.0)) best = &r;
      }
    }
    return best;
  };
  // The best transfers per second of the rows of `mode` and `label` (and `key` = `value`
  // when a key is given) at `concurrency`.
  auto bestOf = [&](const std::string& mode, const std::string& label, const std::string& key,
                    const std::string& value, int concurrency) {
    // Stays 0 when nothing matches, which callers read as "not measured".
    double best = 0;
    for (const auto& r : rows) {
      if (r.value("mode", "") == mode && r.value("label", "") == label &&
          r.value("concurrency", 0) == concurrency && (key.empty() || r.value(key, "") == value)) {
        best = std::max(best, r.value("tps", 0.0));
      }
    }
    return best;
  };
  auto proc = [](const json* r, const char* name, const char* key) {
    // The presence checks must come before the indexing: on a const json, operator[] does not
    // insert an absent key and requires that it exists.
    if (!r || !r->contains("procs") || !(*r)["procs"].contains(name)) return 0.0;
    return (*r)["procs"][name].value(key, 0.0);
  };
  // A missing or zero denominator gives 0 rather than infinity or NaN in the tables.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };

  // Labels keep the order of their first "corvane" row, and only such rows create one: a label
  // seen solely in floor or ledger rows gets no section. For notes, the last "setting" row of a
  // label wins.
  std::vector<std::string> labels;
  std::map<std::string, std::string> notes;
  for (const auto& r : rows) {
    if (r.value("mode", "") == "setting") notes[r.value("label", "")] = r.value("text", "");
    if (r.value("mode", "") != "corvane") continue;
    std::string l = r.value("label", "");
    if (std::find(labels.begin(), labels.end(), l) == labels.end()) labels.push_back(l);
  }

  // `atMost` gives the direction of the limit: true for costs such as latency or memory, false for
  // throughput ratios.
  struct Goal {
    std::string what;
    double value;
    double limit;
    bool atMost;
  };
  std::vector<Goal> goals;
  std::printf(
      "Ratios are the figures to quote: absolute numbers depend on the machine and on\n"
      "whatever else runs on it.\n");
  for (const auto& label : labels) {
    std::printf("\n## %s%s%s\n\n", label.c_str(), notes.count(label) ? ": " : "",
                notes.count(label) ? notes[label].c_str() : "");
    std::printf(
        "| chain | in flight | Corvane tx/s | floor tx/s | ratio | Corvane p50 ms | floor "
        "p50 ms | ratio | Corvane p99 ms | floor p99 ms | Corvane CPU ms/tx | Corvane "
        "cores | Corvane RSS MiB | peers' cores eth/tron/signer/mysql | errors |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const char* chain : {"eth", "tron", "mix"}) {
      for (int c : {1, 8, 64, 256}) {
        const json* r = find("corvane", label, chain, c);
        const json* f = find("floor", label, chain, c);
        // Without a Corvane row the line is left out; without a floor row it is printed with zeros
        // for the floor, and the goals that compare against the floor are not added.
        if (!r) continue;
        double tps = r->value("tps", 0.0), ftps = f ? f->value("tps", 0.0) : 0.0;
        double p50 = r->value("p50_ms", 0.0), fp50 = f ? f->value("p50_ms", 0.0) : 0.0;
        std::printf(
            "| %s | %d | %.0f | %.0f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.3f | "
            "%.2f | %.1f | %.2f/%.2f/%.2f/%.2f | %llu |\n",
            chain, c, tps, ftps, ratio(tps, ftps), p50, fp50, ratio(p50, fp50),
            r->value("p99_ms", 0.0), f ? f->value("p99_ms", 0.0) : 0.0,
            proc(r, "corvane", "cpu_ms_per_transfer"), proc(r, "corvane", "cores"),
            proc(r, "corvane", "rss_mib_max"), proc(r, "eth", "cores"), proc(r, "tron", "cores"),
            proc(r, "sealwright", "cores"), proc(r, "mysql", "cores"),
            static_cast<unsigned long long>(r->value("errors", 0) +
                                            (f ? f->value("errors", 0) : 0)));
        // The mix is shown in the table but sets no goals. The std::string makes this a comparison
        // of text, not of pointers.
        if (chain == std::string("mix")) continue;
        const std::string at =
            std::string(chain) + " " + std::to_string(c) + " in flight (" + label + ")";
        if (c == 64) {
          goals.push_back({"Corvane CPU ms per transfer, " + at,
                           proc(r, "corvane", "cpu_ms_per_transfer"), 0.6, true});
        }
        if (c == 1 && f) goals.push_back({"p50 / floor p50, " + at, ratio(p50, fp50), 1.10, true});
        if ((c == 64 || c == 256) && f) {
          goals.push_back({"tx/s / floor tx/s, " + at, ratio(tps, ftps), 0.80, false});
        }
        if (c == 256) {
          // Throughput must not fall as load rises from 64 to 256 in flight: 900 tx/s at 64 and
          // 945 at 256 give 1.05, which meets the limit of 1.0.
          if (const json* r64 = find("corvane", label, chain, 64)) {
            goals.push_back({"tx/s at 256 / tx/s at 64, " + std::string(chain) + " (" + label + ")",
                             ratio(tps, r64->value("tps", 0.0)), 1.0, false});
          }
        }
      }
    }
    // Floor per-step times beside Corvane's stages (one in flight).
    for (const char* chain : {"eth", "tron"}) {
      const json* s = find("stages", label, chain, 1);
      if (!s) continue;
      const json* f = find("floor", label, chain, 1);
      std::printf(
          "\nWhere one %s transfer's time goes (one in flight, %d transfers, medians; "
          "\"peer\" is the peers' own handling, \"Corvane\" the rest: Corvane's work and its "
          "transports; the floor column is the floor's mean for the same step):\n\n",
          chain, s->value("transfers", 0));
      std::printf("| stage | wall ms | peer ms | Corvane ms | floor ms |\n|---|---|---|---|---|\n");
      double floorTotal = 0;
      for (const auto& st : (*s)["stages"]) {
        std::string name = st.value("stage", "");
        double floorMs = 0;
        if (f && f->contains("steps_ms")) {
          const auto& steps = (*f)["steps_ms"];
          // Two stages carry other names in the floor's steps and are mapped here; the rest are
          // looked up unchanged. A stage with no matching step shows 0 for the floor.
          std::string key = name == "ledger + answer" ? "ledger"
                            : name == "check, submit" ? "submit"
                                                      : name;
          if (steps.contains(key)) floorMs = steps[key].get<double>();
        }
        floorTotal += floorMs;
        std::printf("| %s | %.3f | %.3f | %.3f | %.3f |\n", name.c_str(), st.value("wall_ms", 0.0),
                    st.value("peer_ms", 0.0), st.value("own_ms", 0.0), floorMs);
      }
      // The floor's figure here is its own p50, while the steps above are means, so the column
      // need not add up to it.
      std::printf("| whole transfer (p50) | %.3f | | | %.3f |\n", s->value("total_p50_ms", 0.0),
                  f ? f->value("p50_ms", 0.0) : floorTotal);
    }
    // The ledger alone.
    std::vector<int> levels;
    // The levels come from the ledger rows themselves, in order of first appearance, not from the
    // fixed list used for transfers.
    for (const auto& r : rows) {
      int c = r.value("concurrency", 0);
      if (r.value("mode", "") == "ledger" && r.value("label", "") == label &&
          std::find(levels.begin(), levels.end(), c) == levels.end())
        levels.push_back(c);
    }
    if (!levels.empty()) {
      std::printf(
          "\nThe ledger alone (inserts/s, same statements, same number of "
          "connections):\n\n| in flight | Corvane | bare Connector/C | ratio |\n"
          "|---|---|---|---|\n");
    }
    for (int c : levels) {
      // Each side's best is chosen independently, so the two may stem from different repetitions.
      // For example, 9000 against 10000 inserts/s gives 0.90, just enough for the goal.
      double a = bestOf("ledger", label, "path", "corvane", c);
      double b = bestOf("ledger", label, "path", "bare", c);
      std::printf("| %d | %.0f | %.0f | %.2f |\n", c, a, b, ratio(a, b));
      goals.push_back({"ledger inserts/s / bare Connector/C, " + std::to_string(c) +
                           " in flight (" + label + ")",
                       ratio(a, b), 0.90, false});
    }
  }

  // The cheapest path and memory are measured once, outside the labelled runs.
  std::printf("\n## Cheapest path and memory\n\n");
  for (int c : {1, 8, 64, 256}) {
    // In "checkfail" rows the label names the contender, "corvane" or "bare", not a setting of the
    // run.
    double a = bestOf("checkfail", "corvane", "", "", c);
    double b = bestOf("checkfail", "bare", "", "", c);
    if (a <= 0) continue;
    std::printf(
        "- check-failure answer at %d in flight: Corvane %.0f/s, bare gRPC server %.0f/s, "
        "ratio %.2f\n",
        c, a, b, ratio(a, b));
    goals.push_back(
        {"check-failure answers/s / bare gRPC server, " + std::to_string(c) + " in flight",
         ratio(a, b), 0.90, false});
  }
  // Idle after one transfer of each chain is the state a serving Corvane starts from; the
  // growth per transfer in flight is measured from there.
  double idle = 0;
  for (const auto& r : rows) {
    if (r.value("mode", "") == "idle" && r.contains("procs") && r["procs"].contains("corvane")) {
      double rss = r["procs"]["corvane"].value("rss_mib_start", 0.0);
      std::string when = r.value("label", "");
      std::printf("- Corvane idle RSS (%s): %.1f MiB\n", when.c_str(), rss);
      // Other idle readings are only printed; this one becomes the baseline for the growth figures
      // below, so this loop must run before them.
      if (when == "after warm-up") {
        idle = rss;
        goals.push_back({"idle RSS MiB (" + when + ")", rss, 30.0, true});
      }
    }
  }
  for (const auto& label : labels) {
    for (const char* chain : {"eth", "tron"}) {
      const json* r = find("corvane", label, chain, 256);
      // Without a baseline the growth would count the whole process, so nothing is printed.
      if (!r || idle <= 0) continue;
      // Peak minus idle, spread over the 256 transfers: 44 MiB against 24 MiB idle is 20 * 1024 /
      // 256 = 80 KiB each, within the limit of 100.
      double perKiB = (proc(r, "corvane", "rss_mib_max") - idle) * 1024.0 / 256.0;
      std::printf("- RSS above idle per transfer in flight, %s at 256 (%s): %.0f KiB\n", chain,
                  label.c_str(), perKiB);
      goals.push_back(
          {"KiB of RSS per transfer in flight, " + std::string(chain) + " 256 (" + label + ")",
           perKiB, 100.0, true});
    }
  }

  std::printf(
      "\n## Goals (measured in this run)\n\n| goal | measured | limit | met |\n"
      "|---|---|---|---|\n");
  int missed = 0;
  for (const auto& g : goals) {
    // Limits are inclusive and compared before rounding: 0.797 against a minimum of 0.80 prints as
    // 0.80 yet counts as missed.
    bool met = g.atMost ? g.value <= g.limit : g.value >= g.limit;
    missed += met ? 0 : 1;
    std::printf("| %s | %.2f | %s %.2f | %s |\n", g.what.c_str(), g.value,
                g.atMost ? "<=" : ">=", g.limit, met ? "yes" : "no");
  }
  std::printf("\n%d of %zu goals met.\n", static_cast<int>(goals.size()) - missed, goals.size());
  return 0;
}

}  // namespace corvane::bench
