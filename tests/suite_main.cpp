// main() of the test programs that hold the suites of a whole folder
// (veltrana_test in tests/CMakeLists.txt): one program to link instead of one
// a suite. ctest still lists and labels every suite's tests apart, because a
// suite is known by the source files its tests are written in:
//
//   --gtest_filter=@tests/core/names_test.cpp[:more sources]
//     keeps only the tests defined in those files (the listing at discovery
//     takes its tests and their labels from there);
//   --veltrana_claimed=<source>[:<source>...] --veltrana_listing=<file>
//     writes to <file> the list of every test as --gtest_list_tests prints
//     it, each line led by its test's source and a tab, from which the
//     discovery of every suite takes its own part (discover_suite.cmake): the
//     program runs once at build time, not once a suite. It prints every
//     test defined outside those sources and fails if there is one, so that
//     a test that no suite claims (a TEST in a header, say) stops the build
//     instead of dropping out of ctest's list unnoticed; it fails as well on
//     two tests of one name.
//
// Sources are compared by their tail, because a compiler cache that rewrites
// paths relative to a base folder changes what __FILE__ holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

std::vector<std::string> split_sources(const std::string &text)
{
    std::vector<std::string> sources;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find(':', start);
        const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty()) sources.push_back(part);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return sources;
}

bool defined_in(const char *file, const std::vector<std::string> &sources)
{
    const std::string path = file != nullptr ? file : "";
    for (const std::string &source : sources) {
        if (path == source) return true;
        if (path.size() > source.size() && path.compare(path.size() - source.size(), source.size(), source) == 0 &&
            path[path.size() - source.size() - 1] == '/')
            return true;
    }
    return false;
}

// The full names of the tests defined (or not defined, `inside` false) in
// `sources`.
std::vector<std::string> tests_of(const std::vector<std::string> &sources, bool inside)
{
    std::vector<std::string> names;
    const ::testing::UnitTest &unit = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const ::testing::TestSuite &suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const ::testing::TestInfo &test = *suite.GetTestInfo(j);
            if (defined_in(test.file(), sources) == inside)
                names.push_back(std::string(test.test_suite_name()) + "." + test.name());
        }
    }
    return names;
}

// As gtest prints a parameter in its list: on one line, cut at 250
// characters.
void print_parameter(FILE *out, const char *label, const char *text)
{
    if (text == nullptr) return;
    fprintf(out, "  # %s = ", label);
    for (int i = 0; *text != '\0'; ++text) {
        if (i >= 250) {
            fputs("...", out);
            break;
        }
        if (*text == '\n') {
            fputs("\\n", out);
            i += 2;
        } else {
            fputc(*text, out);
            ++i;
        }
    }
}

bool write_listing(const char *path, const std::vector<std::string> &sources)
{
    FILE *out = fopen(path, "w");
    if (out == nullptr) return false;
    const ::testing::UnitTest &unit = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const ::testing::TestSuite &suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const ::testing::TestInfo &test = *suite.GetTestInfo(j);
            for (const std::string &source : sources) {
                if (!defined_in(test.file(), {source})) continue;
                fprintf(out, "%s\t%s.", source.c_str(), suite.name());
                print_parameter(out, "TypeParam", suite.type_param());
                fprintf(out, "\n%s\t  %s", source.c_str(), test.name());
                print_parameter(out, "GetParam()", test.value_param());
                fputc('\n', out);
                break;
            }
        }
    }
    return fclose(out) == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // Parameterised tests are registered here, so before any listing.
    ::testing::InitGoogleTest(&argc, argv);
    const char *const claimed_flag = "--veltrana_claimed=";
    const char *const listing_flag = "--veltrana_listing=";
    const char *listing = nullptr;
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], listing_flag, strlen(listing_flag)) == 0) listing = argv[i] + strlen(listing_flag);
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], claimed_flag, strlen(claimed_flag)) != 0) continue;
        const std::vector<std::string> sources = split_sources(argv[i] + strlen(claimed_flag));
        if (listing != nullptr && !write_listing(listing, sources)) {
            fprintf(stderr, "%s: cannot write %s\n", argv[0], listing);
            return 1;
        }
        const std::vector<std::string> unclaimed = tests_of(sources, false);
        for (const std::string &name : unclaimed)
            fprintf(stderr, "%s: test %s is defined in no suite's source\n", argv[0], name.c_str());
        // ctest runs a test by its name: two tests of one name (helpers in
        // anonymous namespaces of two suites) would both run as one.
        std::vector<std::string> names = tests_of({}, false);
        std::sort(names.begin(), names.end());
        bool twice = false;
        for (size_t n = 1; n < names.size(); ++n) {
            if (names[n] != names[n - 1]) continue;
            fprintf(stderr, "%s: two tests are named %s\n", argv[0], names[n].c_str());
            twice = true;
        }
        return unclaimed.empty() && !twice ? 0 : 1;
    }

    const std::string filter = GTEST_FLAG_GET(filter);
    if (!filter.empty() && filter[0] == '@') {
        std::string names;
        for (const std::string &name : tests_of(split_sources(filter.substr(1)), true))
            names += (names.empty() ? "" : ":") + name;
        // An empty positive pattern would select every test.
        GTEST_FLAG_SET(filter, names.empty() ? "-*" : names);
    }
    return RUN_ALL_TESTS();
}
