#pragma once
// A reader of the Prometheus text exposition format, strict enough that a test fails when
// /metrics is not well-formed: every sample line is NAME[{LABELS}] VALUE, every family has
// its TYPE line before its samples.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace corvane::testsupport {

struct PromSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct PromText {
  std::vector<PromSample> samples;
  std::map<std::string, std::string> types;  // family name -> counter, gauge, histogram, ...

  // The one sample of `name` whose labels include `labels` (others may be present); none
  // when there is no such sample. Two matches is a test error: the first is returned.
  std::optional<double> value(const std::string& name,
                              const std::map<std::string, std::string>& labels = {}) const;
  // The sum over every sample of `name` whose labels include `labels`.
  double sum(const std::string& name, const std::map<std::string, std::string>& labels = {}) const;
  // Every sample of `name` whose labels include `labels`.
  std::vector<PromSample> all(const std::string& name,
                              const std::map<std::string, std::string>& labels = {}) const;
};

[[nodiscard]] Result<PromText> parsePromText(const std::string& text);

}  // namespace corvane::testsupport
