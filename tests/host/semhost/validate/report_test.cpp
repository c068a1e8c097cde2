// validate's machine-readable reports: how the runs of a check make one
// result, and what a module's bytes in a reason become in JSON and JUnit XML.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/semhost/validate/report.h"

using semhost::validate::CheckReport;
using semhost::validate::combine;
using semhost::validate::Outcome;
using semhost::validate::Report;

namespace {

// Each run takes 0.25 s unless told otherwise. A quarter is exact in binary, so summed times carry
// no rounding error.
Outcome run(Outcome::Kind kind, const std::string& reason = "", double seconds = 0.25) {
    Outcome outcome;
    outcome.kind = kind;
    outcome.reason = reason;
    outcome.seconds = seconds;
    return outcome;
}

}  // namespace

// Each row gives the runs of one check and the kind and reason they must combine into. A failure
// outranks everything, and a pass outranks a skip.
TEST(ValidateReport, ACheckFailsWhenAnyRunFailsAndSkipsOnlyWhenEveryRunDid) {
    struct Case {
        const char* name;
        std::vector<Outcome> runs;
        Outcome::Kind kind;
        std::string reason;
    };
    // The "run N of M: " prefix counts from 1 and appears only when there were several runs; a
    // lone failure keeps its reason bare.
    const std::vector<Case> cases = {
        {"one pass", {run(Outcome::passed)}, Outcome::passed, ""},
        {"the last of three fails",
         {run(Outcome::passed), run(Outcome::passed), run(Outcome::failed, "crashed (signal 11)")},
         Outcome::failed,
         "run 3 of 3: crashed (signal 11)"},
        {"the first failure counts",
         {run(Outcome::failed, "a"), run(Outcome::failed, "b")},
         Outcome::failed,
         "run 1 of 2: a"},
        {"one failed run alone", {run(Outcome::failed, "timed out after 1 s")}, Outcome::failed, "timed out after 1 s"},
        {"every run skipped", {run(Outcome::skipped, "why"), run(Outcome::skipped, "why")}, Outcome::skipped, "why"},
        {"a skip beside a pass", {run(Outcome::skipped, "why"), run(Outcome::passed)}, Outcome::passed, ""},
        {"no run at all", {}, Outcome::skipped, "the library did not load safely"},
    };
    for (const Case& c : cases) {
        // Every row passes the fallback reason, though only the row without runs may show it, so a
        // leak into another result would fail here.
        const CheckReport check = combine("x", c.runs, "the library did not load safely");
        EXPECT_EQ(check.kind, c.kind) << c.name;
        EXPECT_EQ(check.reason, c.reason) << c.name;
        // The total covers all runs, including those after the first failure: three runs give 0.75
        // s, none gives 0.
        EXPECT_DOUBLE_EQ(check.seconds(), 0.25 * double(c.runs.size())) << c.name;
    }
}

TEST(ValidateReport, AModulesBytesLeaveBothDocumentsWellFormed) {
    Report report;
    report.module = "dir/<m&'\">\xE9.so";
    // The largest 32-bit unsigned value, which would turn negative if a formatter passed it
    // through a signed int.
    report.seed = 4294967295u;
    report.timeoutSeconds = 3;
    // Three kinds of byte: \x01 is a control character, \xFF can't occur in UTF-8, and \xC3\xA9 is
    // a valid two-byte character. The space after \xA9 ends the escape, since the "e" of "ends" is
    // also a hex digit.
    Outcome failed = run(Outcome::failed, "name \"a<b>&c\" \x01\xFF\xC3\xA9 ends");
    failed.output = "line one\nline \x02 two\n";
    failed.outputDropped = 7;
    report.checks = {combine("passes", {run(Outcome::passed)}), combine("fails", {failed}),
                     combine("skips", {run(Outcome::skipped, "x < y")})};

    // parse throws on malformed JSON or invalid UTF-8, so getting past this line already shows the
    // document is well formed.
    const nlohmann::json json = nlohmann::json::parse(semhost::validate::formatJson(report));
    EXPECT_EQ(json["seed"], 4294967295u);
    EXPECT_EQ(json["module"], "dir/<m&'\">\xC3\xA9.so");  // the stray byte as its Latin-1 character
    EXPECT_EQ(json["checks"].size(), 3u);
    EXPECT_EQ(json["checks"][1]["result"], "fail");
    // Only the stray \xFF is re-encoded, as \xC3\xBF; the valid pair stays as it was and is not
    // encoded twice.
    EXPECT_EQ(json["checks"][1]["reason"], "name \"a<b>&c\" \x01\xC3\xBF\xC3\xA9 ends");
    EXPECT_EQ(json["checks"][1]["runs"][0]["outputDropped"], 7);
    EXPECT_EQ(json["checks"][2]["reason"], "x < y");
    EXPECT_EQ(json["passed"], 1);
    EXPECT_EQ(json["failed"], 1);
    EXPECT_EQ(json["skipped"], 1);

    const std::string xml = semhost::validate::formatJunit({report});
    EXPECT_NE(xml.find("<property name=\"seed\" value=\"4294967295\"/>"), std::string::npos) << xml;
    // Unlike the JSON, the XML spells a stray byte as the visible text \xE9.
    EXPECT_NE(xml.find("<property name=\"module\" value=\"dir/&lt;m&amp;&apos;&quot;&gt;\\xE9.so\"/>"),
              std::string::npos)
        << xml;
    // XML 1.0 can't hold \x01 even as a character reference, so it too becomes visible text. The
    // element's body repeats the reason, then adds the captured output with its line breaks kept.
    EXPECT_NE(xml.find("<failure message=\"name &quot;a&lt;b&gt;&amp;c&quot; \\x01\\xFF\xC3\xA9 ends\" "
                       "type=\"failed\">name &quot;a&lt;b&gt;&amp;c&quot; \\x01\\xFF\xC3\xA9 ends\nline one\nline "
                       "\\x02 two\n</failure>"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<skipped message=\"x &lt; y\"/>"), std::string::npos) << xml;
    // Three checks of one 0.25 s run each give 0.750, and the skipped one counts among the tests.
    EXPECT_NE(xml.find("<testsuite name=\"semhost validate\" tests=\"3\" failures=\"1\" errors=\"0\" skipped=\"1\" "
                       "time=\"0.750\">"),
              std::string::npos)
        << xml;
    // Nothing but tabs and line breaks below 0x20.
    for (char c : xml) EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t');
}
