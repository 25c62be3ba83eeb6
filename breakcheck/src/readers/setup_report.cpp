// The preflight's findings as lines for people and as one JSON document.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "setup_check.hpp"
#include "support/stream.hpp"

namespace breakcheck {

namespace {

// Upper-case words shared by both writers: the text form prints them as they are, the JSON form
// lowers them first.
std::string_view verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::Pass:
      return "PASS";
    case Verdict::Warn:
      return "WARN";
    case Verdict::Fail:
      return "FAIL";
  }
  // Reached only by a value outside the enumerators, which then reads as a failure, not a pass.
  return "FAIL";
}

}  // namespace

void write_setup_text(const std::vector<SetupFinding>& findings, std::FILE* out) {
  for (const SetupFinding& finding : findings) {
    support::print(out, "{} {}: {}\n", verdict_name(finding.verdict), finding.name, finding.found);
    if (!finding.fix.empty()) support::print(out, "  fix: {}\n", finding.fix);
  }
}

void write_setup_json(const std::vector<SetupFinding>& findings, std::FILE* out) {
  // Ordered: each check reads name, result, found, fix.
  using json = nlohmann::ordered_json;
  json checks = json::array();
  for (const SetupFinding& finding : findings) {
    std::string result(verdict_name(finding.verdict));
    // The fixed offset holds only while verdict_name returns nothing but A to Z: 'P' is 80, less
    // 65 plus 97 gives 112, 'p'. A space or digit in a name would come out garbled.
    for (char& c : result) c = static_cast<char>(c - 'A' + 'a');
    json check{{"name", finding.name}, {"result", result}, {"found", finding.found}};
    if (!finding.fix.empty()) check["fix"] = finding.fix;
    checks.push_back(std::move(check));
  }
  const json document{{"checks", std::move(checks)}, {"passed", setup_passed(findings)}};
  // With the replace handler, bytes that are not UTF-8 become U+FFFD; the default handler would
  // throw.
  support::print(out, "{}\n", document.dump(2, ' ', false, json::error_handler_t::replace));
}

}  // namespace breakcheck
