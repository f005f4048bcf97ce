#pragma once
// The table of one benchmark run, from the JSON lines the measuring modes printed: Corvane
// beside its floor at each concurrency, the stage breakdown, the ledger beside bare
// Connector/C, the cheapest path beside a bare gRPC server, memory, and the goals as
// ratios measured in this one run.

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace corvane::bench {

inline int printReport(const std::string& path) {
  using nlohmann::json;
  std::ifstream in(path);
  std::vector<json> rows;
  std::string line;
  while (std::getline(in, line)) {
    auto j = json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.is_object()) rows.push_back(j);
  }
  auto find = [&](const std::string& mode, const std::string& label, const std::string& chain,
                  int concurrency) -> const json* {
    for (const auto& r : rows) {
      if (r.value("mode", "") == mode && r.value("label", "") == label &&
          r.value("chain", "") == chain && r.value("concurrency", 0) == concurrency) {
        return &r;
      }
    }
    return nullptr;
  };
  auto proc = [](const json* r, const char* name, const char* key) {
    if (!r || !r->contains("procs") || !(*r)["procs"].contains(name)) return 0.0;
    return (*r)["procs"][name].value(key, 0.0);
  };
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };

  std::vector<std::string> labels;
  std::map<std::string, std::string> notes;
  for (const auto& r : rows) {
    if (r.value("mode", "") == "setting") notes[r.value("label", "")] = r.value("text", "");
    if (r.value("mode", "") != "corvane") continue;
    std::string l = r.value("label", "");
    if (std::find(labels.begin(), labels.end(), l) == labels.end()) labels.push_back(l);
  }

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
          "\nWhere one %s transfer's time goes (one in flight, %d transfers; \"peer\" is "
          "the peers' own handling, \"Corvane\" the rest: Corvane's work and its "
          "transports):\n\n",
          chain, s->value("transfers", 0));
      std::printf("| stage | wall ms | peer ms | Corvane ms | floor ms |\n|---|---|---|---|---|\n");
      for (const auto& st : (*s)["stages"]) {
        std::string name = st.value("stage", "");
        double floorMs = 0;
        if (f && f->contains("steps_ms")) {
          const auto& steps = (*f)["steps_ms"];
          std::string key = name == "ledger + answer" ? "ledger" : name;
          if (steps.contains(key)) floorMs = steps[key].get<double>();
        }
        std::printf("| %s | %.3f | %.3f | %.3f | %s |\n", name.c_str(), st.value("wall_ms", 0.0),
                    st.value("peer_ms", 0.0), st.value("own_ms", 0.0),
                    name == "check" ? "-" : std::to_string(floorMs).substr(0, 5).c_str());
      }
    }
    // The ledger alone.
    bool header = false;
    for (const auto& r : rows) {
      if (r.value("mode", "") != "ledger" || r.value("label", "") != label) continue;
      if (r.value("path", "") != "corvane") continue;
      const json* bare = nullptr;
      for (const auto& b : rows) {
        if (b.value("mode", "") == "ledger" && b.value("label", "") == label &&
            b.value("path", "") == "bare" && b.value("concurrency", 0) == r.value("concurrency", 0))
          bare = &b;
      }
      if (!header) {
        std::printf(
            "\nThe ledger alone (inserts/s, same statements, same number of "
            "connections):\n\n| in flight | Corvane | bare Connector/C | ratio |\n"
            "|---|---|---|---|\n");
        header = true;
      }
      double a = r.value("tps", 0.0), b = bare ? bare->value("tps", 0.0) : 0.0;
      std::printf("| %d | %.0f | %.0f | %.2f |\n", r.value("concurrency", 0), a, b, ratio(a, b));
      goals.push_back({"ledger inserts/s / bare Connector/C, " +
                           std::to_string(r.value("concurrency", 0)) + " in flight (" + label + ")",
                       ratio(a, b), 0.90, false});
    }
  }

  // The cheapest path and memory are measured once, outside the labelled runs.
  std::printf("\n## Cheapest path and memory\n\n");
  for (const auto& r : rows) {
    if (r.value("mode", "") != "checkfail" || r.value("label", "") != "corvane") continue;
    int c = r.value("concurrency", 0);
    const json* bare = nullptr;
    for (const auto& b : rows) {
      if (b.value("mode", "") == "checkfail" && b.value("label", "") == "bare" &&
          b.value("concurrency", 0) == c)
        bare = &b;
    }
    double a = r.value("tps", 0.0), b = bare ? bare->value("tps", 0.0) : 0.0;
    std::printf(
        "- check-failure answer at %d in flight: Corvane %.0f/s, bare gRPC server %.0f/s, "
        "ratio %.2f\n",
        c, a, b, ratio(a, b));
    goals.push_back(
        {"check-failure answers/s / bare gRPC server, " + std::to_string(c) + " in flight",
         ratio(a, b), 0.90, false});
  }
  double idle = 0;
  for (const auto& r : rows) {
    if (r.value("mode", "") == "idle" && r.contains("procs") && r["procs"].contains("corvane")) {
      idle = r["procs"]["corvane"].value("rss_mib_start", 0.0);
      std::printf("- Corvane idle RSS (%s): %.1f MiB\n", r.value("label", "").c_str(), idle);
      goals.push_back({"idle RSS MiB (" + r.value("label", "") + ")", idle, 30.0, true});
    }
  }
  for (const auto& label : labels) {
    for (const char* chain : {"eth", "tron"}) {
      const json* r = find("corvane", label, chain, 256);
      if (!r || idle <= 0) continue;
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
    bool met = g.atMost ? g.value <= g.limit : g.value >= g.limit;
    missed += met ? 0 : 1;
    std::printf("| %s | %.2f | %s %.2f | %s |\n", g.what.c_str(), g.value,
                g.atMost ? "<=" : ">=", g.limit, met ? "yes" : "no");
  }
  std::printf("\n%d of %zu goals met.\n", static_cast<int>(goals.size()) - missed, goals.size());
  return 0;
}

}  // namespace corvane::bench
