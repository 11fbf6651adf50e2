// SPDX-License-Identifier: MIT
// The command line as a user meets it: the shared options, "-" and "--",
// option spellings and values, and what a mistake looks like, through the
// built tools; and, for option names no tool has, through pnm_init itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "fixtures.h"
#include "support/tavrel.h"

namespace {

// A 3-pixel grey row, odd width so the stored row carries a pad byte.
const bytes grey_file = make_raster({.width = 3, .height = 1, .depth = 8,
                                     .data = {0x00, 0x80, 0xff, 0x00}});
// Built with an explicit length of 14 because the samples hold a NUL byte: 11 header characters
// plus the three samples 00 80 ff, with the stored row's pad byte dropped.
const std::string grey_raw("P5\n3 1\n255\n\x00\x80\xff", 14);
// Plain PGM writes each sample in decimal, so 0x80 and 0xff appear as 128 and 255.
const std::string grey_plain = "P2\n3 1\n255\n0 128 255\n";
// rastconv's note on standard error; every case with -q or grouped q expects it gone.
const std::string writing_pgm = "rastconv: writing PGM file\n";

// Unlike a substring replacement, only an argument that is exactly "FILE" becomes the path, so
// "-oFILE" would pass through unchanged.
std::vector<std::string> with_program(const std::vector<std::string>& args,
                                      const std::string& file)
{
    std::vector<std::string> argv = {RASTCONV_PATH};
    for (const std::string& a : args) argv.push_back(a == "FILE" ? file : a);
    return argv;
}

}  // namespace

TEST(Options, ChangeInputOutputAndMessages)
{
    const std::string file = write_temp_file("grey.ras", grey_file);
    // Every case also gets grey_file on standard input, so the cases without an operand, or with
    // "-", must give the same output as the named file.
    struct {
        const char* name;
        std::vector<std::string> args;  // "FILE" stands for a file holding grey_file
        int status;
        std::string out;
        std::string err;
    } const cases[] = {
        {"no option reads standard input", {}, 0, grey_raw, writing_pgm},
        {"named file", {"FILE"}, 0, grey_raw, writing_pgm},
        {"lone dash is standard input", {"-"}, 0, grey_raw, writing_pgm},
        {"dash after -- is still standard input", {"--", "-"}, 0, grey_raw, writing_pgm},
        {"-- alone", {"--"}, 0, grey_raw, writing_pgm},
        {"-q", {"-q"}, 0, grey_raw, ""},
        {"--quiet", {"--quiet", "FILE"}, 0, grey_raw, ""},
        {"option after the file", {"FILE", "-q"}, 0, grey_raw, ""},
        {"-p", {"-p"}, 0, grey_plain, writing_pgm},
        {"--plain", {"FILE", "--plain"}, 0, grey_plain, writing_pgm},
        {"grouped -qp", {"-qp", "-"}, 0, grey_plain, ""},
        {"grouped -pq", {"-pq"}, 0, grey_plain, ""},
        {"-- makes -q a file name", {"--", "-q"}, 1, "",
         "rastconv: cannot open '-q': No such file or directory\n"},
        {"two operands", {"-", "-"}, 1, "", "usage: rastconv [rastfile]\n"},
        {"unknown short option", {"-x", "FILE"}, 1, "",
         "rastconv: unknown option '-x'; usage: rastconv [rastfile]\n"},
        {"unknown option in a group", {"-qx"}, 1, "",
         "rastconv: unknown option '-x'; usage: rastconv [rastfile]\n"},
        {"unknown long option", {"--colour"}, 1, "",
         "rastconv: unknown option '--colour'; usage: rastconv [rastfile]\n"},
        {"flag given a value", {"--quiet=yes"}, 1, "",
         "rastconv: option '--quiet' takes no value; usage: rastconv [rastfile]\n"},
        {"-x after -- is a file", {"--", "-x"}, 1, "",
         "rastconv: cannot open '-x': No such file or directory\n"},
        // Long options with one dash or two, shortened to any unique prefix.
        {"-quiet", {"-quiet", "FILE"}, 0, grey_raw, ""},
        {"-plain", {"-plain"}, 0, grey_plain, writing_pgm},
        {"--qu and -pl", {"--qu", "-pl"}, 0, grey_plain, ""},
        {"-qu is quiet, not -q -u", {"-qu"}, 0, grey_raw, ""},
        {"a word no long name begins with, shown whole", {"-colour"}, 1, "",
         "rastconv: unknown option '-colour'; usage: rastconv [rastfile]\n"},
        {"grouped letters, the first an option", {"-quite"}, 1, "",
         "rastconv: unknown option '-u'; usage: rastconv [rastfile]\n"},
        {"prefix given a value", {"--pl=1"}, 1, "",
         "rastconv: option '--plain' takes no value; usage: rastconv [rastfile]\n"},
        {"empty long name", {"--=x"}, 1, "",
         "rastconv: unknown option '--=x'; usage: rastconv [rastfile]\n"},
    };
    // Status, output and error are checked separately, so a case that fails on its message still
    // reports whether the output was right.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const run_result r = run_program(with_program(c.args, file), grey_file);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(Options, HelpAndVersionGoToStandardOutput)
{
    // The short letter, the long name with two dashes or one, and "--he", a unique prefix of help.
    for (const char* option : {"-h", "--help", "-help", "--he"}) {
        SCOPED_TRACE(option);
        const run_result r = run_program({RASTCONV_PATH, option}, grey_file);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // rfind with position 0 matches only at the start: the help text must begin with the usage
        // line.
        EXPECT_EQ(r.out.rfind("usage: rastconv [rastfile]\n", 0), 0u) << r.out;
        for (const char* listed : {"-q, --quiet", "-p, --plain", "-h, --help", "-V, --version"})
            EXPECT_NE(r.out.find(listed), std::string::npos) << listed;
    }
    struct {
        const char* path;
        const char* name;
    } const programs[] = {{RASTCONV_PATH, "rastconv"}, {RASTWRITE_PATH, "rastwrite"}};
    for (const auto& program : programs) {
        // "-v" is expected to print the version just as "-V" does, for both programs.
        for (const char* option : {"-V", "--version", "-version", "-v"}) {
            SCOPED_TRACE(std::string(program.name) + " " + option);
            const run_result r = run_program({program.path, option}, grey_file);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            // RASTCONV_VERSION is joined to the literals around it at compile time, so both
            // programs must report the same version string.
            EXPECT_EQ(r.out, std::string(program.name) + " " RASTCONV_VERSION "\n" +
                                 "Copyright (C) 2026 The rastconv authors\n"
                                 "License: MIT\n");
        }
    }
    // Help wins over the operands and options around it: nothing is read.
    const run_result r = run_program({RASTCONV_PATH, "no-such-file", "-q", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: rastconv", 0), 0u);
}

TEST(Options, OutputThatCannotBeWrittenFails)
{
    for (const char* option : {"--help", "--version", "-p"}) {
        SCOPED_TRACE(option);
        // The shell runs "$0" (the program) with "$1" (the option) and standard output on
        // /dev/full, where every write fails; help and version must report that failure too, not
        // only a conversion.
        const run_result r =
            run_program({"/bin/sh", "-c", "exec \"$0\" \"$1\" > /dev/full", RASTCONV_PATH, option},
                        grey_file);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("rastconv: error writing standard output: "), std::string::npos)
            << r.err;
    }
}

TEST(Options, ValueSpellingsAllReachTheProgram)
{
    // Three equal bytes: byte-encoded they shrink to one run, so the output
    // shows whether the value arrived.
    const bytes pgm = from_string("P5 3 1 255\n\x07\x07\x07");
    const run_result standard = run_program({RASTWRITE_PATH, "-q"}, pgm);
    const run_result encoded = run_program({RASTWRITE_PATH, "-q", "-t", "encoded"}, pgm);
    ASSERT_EQ(encoded.status, 0);
    // If both types gave the same bytes, the spelling cases below could not tell whether "encoded"
    // reached the program.
    ASSERT_NE(encoded.out, standard.out);

    // The value separate, after '=', attached to -t, inside a group after -q, and with one-dash
    // long names and prefixes such as "--ty".
    const std::vector<std::string> spellings[] = {
        {"-q", "--type", "encoded"}, {"-q", "--type=encoded"}, {"-q", "-tencoded"},
        {"-qt", "encoded"},          {"-qtencoded"},           {"-", "-qt", "encoded"},
        {"-quiet", "-type", "encoded"}, {"-q", "-type=encoded"}, {"--qu", "--ty", "encoded"},
        {"-q", "-t=encoded"},        {"-qu", "-ty=encoded"},
    };
    for (const auto& args : spellings) {
        SCOPED_TRACE(testing::PrintToString(args));
        std::vector<std::string> argv = {RASTWRITE_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        const run_result r = run_program(argv, pgm);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, encoded.out);
        EXPECT_EQ(r.err, "");
    }

    // The argument after -t is its value even when it looks like an option.
    const run_result dash = run_program({RASTWRITE_PATH, "-t", "-q"}, pgm);
    EXPECT_EQ(dash.status, 1);
    EXPECT_EQ(dash.err, "rastwrite: unknown rasterfile type '-q': use standard, rgb or encoded\n");
    // A flag given a value is refused, and the message names it by its full long name.
    const run_result flag = run_program({RASTWRITE_PATH, "--colormap=yes"}, pgm);
    EXPECT_EQ(flag.status, 1);
    EXPECT_EQ(flag.err, "rastwrite: option '--colormap' takes no value; "
                        "usage: rastwrite [-t standard|rgb|encoded] [-c] [imagefile]\n");
}

// -p/--plain changes PNM output only, so rastwrite neither lists nor takes it.
TEST(Options, RastwriteHasNoPlainOption)
{
    // rastwrite's help lists its own options; --plain must not appear in it.
    const run_result help = run_program({RASTWRITE_PATH, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.find("--plain"), std::string::npos) << help.out;
    for (const char* listed : {"-t, --type", "-c, --colormap", "-q, --quiet", "-h, --help"})
        EXPECT_NE(help.out.find(listed), std::string::npos) << listed;

    const bytes pgm = from_string("P5 1 1 255\n\x07");
    // Only the start of the message is checked, since the word it reports differs between these
    // spellings.
    for (const char* option : {"-p", "-qp", "--plain", "-pl"}) {
        SCOPED_TRACE(option);
        const run_result r = run_program({RASTWRITE_PATH, option}, pgm);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("rastwrite: unknown option '-"), std::string::npos) << r.err;
    }
}

namespace {

// Runs pnm_init over `args` with own options whose long names share their
// first letters, as no tool's do yet, and prints what it found.
[[noreturn]] void parse_and_report(const std::vector<std::string>& args, bool with_col)
{
    // Entries with a bool pointer are flags; count has a char pointer in the third slot and so
    // takes a value.
    bool colour = false, colormap = false, col = false;
    const char* count = nullptr;
    const pm_option own[] = {
        {'c', "colour", nullptr, &colour},
        {'k', "colormap", nullptr, &colormap},
        {'n', "count", &count, nullptr},
        {0, "col", nullptr, &col},
    };
    // With 3, the fourth entry "col" is left out, so "--col" would be a prefix of colour and
    // colormap rather than a name of its own.
    pm_proginfo("[file]", nullptr, own, with_col ? 4 : 3);
    // The program name comes first, as pnm_init expects argv[0] to be; "strings" owns the text
    // that argv points into and outlives the call.
    std::vector<std::string> strings = {"prog"};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // data() gives the writable char* that an argv of char* needs.
    for (std::string& a : strings) argv.push_back(a.data());
    // argv ends with a null pointer as a real one does; argc counts only the words before it.
    argv.push_back(nullptr);
    int argc = int(strings.size());
    // pnm_init drops the options it takes, so argc afterwards counts the program name plus
    // operands: "--colour" alone leaves 1, "--cou=5 x" leaves 2.
    pnm_init(&argc, argv.data());
    // Written to standard error because EXPECT_EXIT matches the child's standard error.
    std::fprintf(stderr, "colour=%d colormap=%d count=%s operands=%d%s\n", colour, colormap,
                 count ? count : "-", argc, col ? " col=1" : "");
    // Exit code 0 marks a parse that pnm_init accepted; its errors end the child with 1 before
    // this line.
    std::exit(0);
}

}  // namespace

// Which option a word names. Each case runs in a child process, since
// pnm_init may end the program.
TEST(OptionsDeathTest, PrefixesAndGroupedLetters)
{
    // err is compared exactly, so each expected line includes its newline.
    struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err;  // what the child prints, or the error
        // Only the last case turns on the fourth option.
        bool with_col = false;  // "col" is an option too
    } const cases[] = {
        {"full name", {"--colour"}, 0, "colour=1 colormap=0 count=- operands=1\n"},
        {"unique prefix, one dash", {"-colou"}, 0, "colour=1 colormap=0 count=- operands=1\n"},
        {"unique prefix with a value", {"--cou=5", "x"}, 0,
         "colour=0 colormap=0 count=5 operands=2\n"},
        {"single letter is its own option", {"-c"}, 0,
         "colour=1 colormap=0 count=- operands=1\n"},
        {"no long name begins with the word: grouped", {"-ckn7"}, 0,
         "colour=1 colormap=1 count=7 operands=1\n"},
        {"ambiguous, two dashes", {"--co"}, 1,
         "prog: option '--co' is ambiguous; possibilities: '--colour' '--colormap' '--count'; "
         "usage: prog [file]\n"},
        {"ambiguous, one dash, with a value", {"-colo=1"}, 1,
         "prog: option '-colo' is ambiguous; possibilities: '--colour' '--colormap'; "
         "usage: prog [file]\n"},
        {"an exact name is never ambiguous", {"--col"}, 0,
         "colour=0 colormap=0 count=- operands=1 col=1\n", true},
    };
    // "-ckn7" shows the grouped path: c sets colour, k colormap, and n takes the rest, "7", as
    // count's value.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT_EXIT runs parse_and_report in a forked child and checks its exit code and that
        // its standard error equals err.
        EXPECT_EXIT(parse_and_report(c.args, c.with_col), testing::ExitedWithCode(c.status),
                    testing::StrEq(c.err));
    }
}
