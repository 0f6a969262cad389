// The control file reader: words, comments, keywords, every statement's
// effect, the echo of the lines and the reader's own errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/managed_file.h"
#include "control/control_support.h"

namespace {

// Turns a null name into "(null)", because building a std::string from a null pointer is
// undefined. A name that was not set then shows up as a readable mismatch instead of a crash.
std::string str(const char* text) { return text ? text : "(null)"; }

}  // namespace

// Runs the shared sample through the whole reader and checks both results of one pass: the
// settings it leaves and the log it writes. The settings that no statement of the sample touches
// are checked too, so a changed default shows here.
TEST_F(ControlTest, WorkedExampleSettingsAndEcho) {
  read_control(WORKED_EXAMPLE);
  const RunSettings& s = run.settings;
  EXPECT_EQ(str(s.data_file_name), "survey.dat");
  EXPECT_EQ(str(s.case_label), "ID");
  // ASSERT rather than EXPECT: the loops below index the names and flags up to 5, which makes
  // sense only if five variables were declared.
  ASSERT_EQ(s.input_count, 5);
  const char* names[] = {"ID", "Q1", "Q2", "Q3", "Q4", "AGE"};
  // Slot 0 holds the case label and the variables start at 1, so an input_count of 5 goes with six
  // names.
  for (int j = 0; j <= 5; ++j) EXPECT_EQ(str(s.variable_names[j]), names[j]) << j;
  // The flags use the same 1-based index as variable_names: Q1 to Q4 are 1 to 4 and AGE is 5. A
  // variable listed in one statement must not be flagged for the other.
  for (int j = 1; j <= 4; ++j) EXPECT_TRUE(s.internal_flags[j] && !s.external_flags[j]) << j;
  EXPECT_TRUE(!s.internal_flags[5] && s.external_flags[5]);
  EXPECT_EQ(s.internal_count, 4);
  EXPECT_EQ(s.external_count, 1);
  EXPECT_EQ(s.model_variable_count, 5);
  EXPECT_EQ(s.profiles, 3);
  EXPECT_EQ(s.lambda_start, START_RANDOM);
  // GAMMAFIT GRADIENT chooses how gamma is updated, not where it starts, so the start mode keeps
  // its default while gamma_algorithm becomes 1.
  EXPECT_EQ(s.gamma_start, START_DEFAULT);
  EXPECT_EQ(s.gamma_algorithm, 1);
  EXPECT_EQ(s.lambda_algorithm, 0);
  EXPECT_EQ(s.fit_gamma, 1);
  EXPECT_EQ(s.fit_lambda, 1);
  EXPECT_EQ(s.max_records, 0);
  EXPECT_EQ(s.no_id, 0);
  EXPECT_EQ(run.error_count, 0);
  // Eight lines, each with its line end: the line end after the last statement does not open a
  // ninth, empty line.
  EXPECT_EQ(run.control_file->line_count, 8);
  EXPECT_TRUE(run.control_file->at_end);
  // The echo shows the lines as written, commas and equal sign included, although the reader
  // treats both as separators.
  EXPECT_EQ(log_text(), dos({"/* four items and one carried variable */", "INFILE survey.dat;",
                             "INPUT ID Q1 Q2 Q3 Q4 AGE;", "INTERNAL Q1, Q2, Q3, Q4;", "EXTERNAL AGE;",
                             "PROFILES = 3;", "INLAMBDA RANDOM;", "GAMMAFIT GRADIENT;"}) +
                            end_of_file_lines());
}

// Each control file and what it must leave in the settings (no errors).
TEST_F(ControlTest, GrammarCases) {
  // Bound once and read by each check after its own file has been read. This relies on discard_run
  // resetting the settings in place, so that the reference stays good from case to case.
  const RunSettings& s = run.settings;
  // The text is a std::string with its own length because the last case holds a NUL byte: 11
  // characters, the NUL, 11 more and the line end make the 24 given there. A plain C string would
  // stop at the NUL and the second PROFILES would not reach the file.
  struct Case {
    const char* name;
    std::string text;
    std::function<void()> check;
  };
  // Each row is a complete control file, and its check looks at the settings that file should
  // change and at those it might change by mistake. The checks capture s by reference and run
  // after the read, so the values are not those from when the table was built.
  const Case cases[] = {
      {"keywords and options in any case", "infile d.dat noid; Profiles 2; inlambda Random nofit; ingamma pure1;",
       [&] {
         EXPECT_EQ(str(s.data_file_name), "d.dat");
         EXPECT_EQ(s.no_id, 1);
         EXPECT_EQ(s.profiles, 2);
         EXPECT_EQ(s.lambda_start, START_RANDOM);
         EXPECT_EQ(s.fit_lambda, 0);
         EXPECT_EQ(s.gamma_start, START_PURE1);
       }},
      {"longer words match their keyword", "INPUTS ID A B; EXTERNALS b; GRADIENTS;",
       [&] {
         // A statement keyword matches any word that begins with it, so INPUTS, EXTERNALS and
         // GRADIENTS work as INPUT, EXTERNAL and GRADIENT.
         EXPECT_EQ(s.input_count, 2);
         EXPECT_EQ(s.external_count, 1);
         EXPECT_EQ(s.external_flags[2], 1);
         // GRADIENT as a statement sets both updates, unlike GAMMAFIT or LAMBDAFIT, which set one.
         EXPECT_EQ(s.gamma_algorithm, 1);
         EXPECT_EQ(s.lambda_algorithm, 1);
       }},
      {"a shorter word is no keyword", "RECORD 50; PROFILE 4; PROFILES 2;",
       [&] {
         // RECORD lacks the final S of the keyword, so it starts no statement and its 50 is passed
         // over with it. The reader finds its place again at the semicolon.
         EXPECT_EQ(s.max_records, 0);
         EXPECT_EQ(s.profiles, 2);
       }},
      {"equal sign", "PROFILES=3;", [&] { EXPECT_EQ(s.profiles, 3); }},
      {"blank", "PROFILES 3;", [&] { EXPECT_EQ(s.profiles, 3); }},
      {"comma", "PROFILES ,3;", [&] { EXPECT_EQ(s.profiles, 3); }},
      {"tabs and control bytes separate", "PROFILES\t\x01" "5\x1F;INFILE\x01x.dat\x7F;",
       [&] {
         // The literal is split after \x01 because a hex escape takes every hex digit that follows
         // and would swallow the 5.
         EXPECT_EQ(s.profiles, 5);
         EXPECT_EQ(str(s.data_file_name), "x.dat\x7F") << "DEL (127) is no separator";
       }},
      {"bytes 128 to 255 are part of words: UTF-8 and Latin-1 names",
       "INPUT ID Gr\xC3\xB6\xC3\x9F" "e Alter Gr\xF6\xDF" "e Q\xE9\nX; INTERNAL gr\xC3\xB6\xC3\x9F" "E GR\xF6\xDF" "E q\xE9;\n"
       "INFILE \xA0" "d\xFF;",
       [&] {
         // The same name in UTF-8 and in Latin-1 is two different byte strings, hence two
         // variables. The line end between Q\xE9 and X separates them like a blank.
         ASSERT_EQ(s.input_count, 5);
         const char* names[] = {"", "Gr\xC3\xB6\xC3\x9F" "e", "Alter", "Gr\xF6\xDF" "e", "Q\xE9", "X"};
         for (int j = 1; j <= 5; ++j) EXPECT_EQ(str(s.variable_names[j]), names[j]) << j;
         EXPECT_EQ(s.internal_count, 3) << "a to z match whatever their case, other bytes as they are";
         EXPECT_TRUE(s.internal_flags[1] && s.internal_flags[3] && s.internal_flags[4]);
         // 0xA0 is a no-break space in Latin-1, but here it is an ordinary byte and stays at the
         // front of the name.
         EXPECT_EQ(str(s.data_file_name), "\xA0" "d\xFF");
       }},
      {"missing semicolon swallows the next statement", "PROFILES 3\nINPUT ID A B;",
       [&] {
         // A line end does not close a statement. INPUT, ID, A and B become further arguments of
         // PROFILES, which uses its first, so no variables and no case label are declared.
         EXPECT_EQ(s.profiles, 3);
         EXPECT_EQ(s.input_count, 0);
         EXPECT_EQ(s.case_label, nullptr);
       }},
      {"comment over several lines", "/* INFILE a.dat;\nPROFILES 9;\n*/ PROFILES 2;",
       [&] {
         EXPECT_EQ(s.data_file_name, nullptr);
         EXPECT_EQ(s.profiles, 2);
       }},
      {"comment right after a comment", "/*a*//*b*/PROFILES 4;", [&] { EXPECT_EQ(s.profiles, 4); }},
      {"comments do not nest", "/* a /*/ PROFILES 5; */", [&] { EXPECT_EQ(s.profiles, 5); }},
      {"the opening star never closes", "/*/ PROFILES 6; */ PROFILES 7;", [&] { EXPECT_EQ(s.profiles, 7); }},
      {"comment between words and inside a statement", "PROFILES/*x*/;INFILE /* name: */ d.dat /*z*/;",
       [&] {
         // PROFILES meets its semicolon without an argument and leaves 0. The comment after INFILE
         // must not be taken for the file name.
         EXPECT_EQ(s.profiles, 0);
         EXPECT_EQ(str(s.data_file_name), "d.dat");
       }},
      {"a /* inside a word is part of it", "INFILE a/*b.dat; PROFILES 2;",
       [&] {
         // A comment opens only where a word would start. In the middle of a word the two
         // characters are plain text, so the statement still ends at its own semicolon.
         EXPECT_EQ(str(s.data_file_name), "a/*b.dat");
         EXPECT_EQ(s.profiles, 2);
       }},
      {"a ; inside a comment ends nothing", "PROFILES /* ; */ 8;", [&] { EXPECT_EQ(s.profiles, 8); }},
      {"unclosed comment runs to the end", "PROFILES 2; /* PROFILES 3;\nPROFILES 4;",
       [&] { EXPECT_EQ(s.profiles, 2); }},
      {"open statement at the end is dropped", "PROFILES 2; PROFILES 3", [&] { EXPECT_EQ(s.profiles, 2); }},
      {"quotes stripped from file names", "INFILE 'data.dat'; INLAMBDA \"l\"`x`.lam;",
       [&] {
         // Single, double and back quotes are dropped wherever they stand, not just around the
         // name: "l"`x`.lam becomes lx.lam.
         EXPECT_EQ(str(s.data_file_name), "data.dat");
         EXPECT_EQ(str(s.lambda_file_name), "lx.lam");
       }},
      {"NOID before INPUT", "INFILE x NOID; INPUT ID Q1 Q2 Q3;",
       [&] {
         // With NOID already set, INPUT takes no case label from its list: RECNUM fills slot 0 and
         // ID moves up to variable 1, making four variables instead of three.
         EXPECT_EQ(s.input_count, 4);
         EXPECT_EQ(str(s.case_label), "RECNUM");
         EXPECT_EQ(str(s.variable_names[0]), "RECNUM");
         EXPECT_EQ(str(s.variable_names[1]), "ID");
         EXPECT_EQ(str(s.variable_names[4]), "Q3");
       }},
      {"NOID after INPUT", "INPUT ID Q1 Q2 Q3; INFILE x NOID;",
       [&] {
         // The order of the statements matters. INPUT has already used ID as the label when NOID
         // arrives, and the list is not worked out again; only the flag changes.
         EXPECT_EQ(s.no_id, 1);
         EXPECT_EQ(s.input_count, 3);
         EXPECT_EQ(str(s.case_label), "ID");
         EXPECT_EQ(str(s.variable_names[1]), "Q1");
       }},
      {"NOID stays once set; only the whole word counts", "INFILE a NOID; INFILE b; INFILE c NOIDS;",
       [&] {
         // The second INFILE gives no NOID and does not clear the flag, while NOIDS in the third
         // is not the option. The file name, in contrast, follows the last statement.
         EXPECT_EQ(s.no_id, 1);
         EXPECT_EQ(str(s.data_file_name), "c");
       }},
      {"NOID is an option only after the name", "INFILE NOID NOIDX;",
       [&] {
         // The first argument is taken as the file name whatever it says, and options are looked
         // for after it. NOIDX is not the whole option word.
         EXPECT_EQ(str(s.data_file_name), "NOID");
         EXPECT_EQ(s.no_id, 0);
       }},
      {"one-character case label", "INPUT I A B;",
       [&] {
         EXPECT_EQ(str(s.case_label), "I");
         EXPECT_EQ(s.input_count, 2);
       }},
      {"INLAMBDA NOFIT is a file name", "INLAMBDA NOFIT;",
       [&] {
         // The first argument is either a start mode or a file name, so NOFIT in that place names
         // a file and fitting stays on.
         EXPECT_EQ(s.lambda_start, START_FILE);
         EXPECT_EQ(str(s.lambda_file_name), "NOFIT");
         EXPECT_EQ(s.fit_lambda, 1);
       }},
      {"option words match only whole words", "INLAMBDA RANDOMLY NOFITS; GAMMAFIT GRADIENTS; LAMBDAFIT GRAD;",
       [&] {
         // Options are compared as whole words, unlike keywords, which match by their beginning.
         // RANDOMLY therefore becomes a file name, and NOFITS, GRADIENTS and GRAD change nothing.
         EXPECT_EQ(s.lambda_start, START_FILE);
         EXPECT_EQ(str(s.lambda_file_name), "RANDOMLY");
         EXPECT_EQ(s.fit_lambda, 1);
         EXPECT_EQ(s.gamma_algorithm, 0);
         EXPECT_EQ(s.lambda_algorithm, 0);
       }},
      {"NOFIT anywhere after the first argument", "INGAMMA g.gam x NoFit; LAMBDAFIT gradient;",
       [&] {
         // The unknown x does not stop the search for NOFIT among the later arguments.
         EXPECT_EQ(s.gamma_start, START_FILE);
         EXPECT_EQ(str(s.gamma_file_name), "g.gam");
         EXPECT_EQ(s.fit_gamma, 0);
         EXPECT_EQ(s.lambda_algorithm, 1);
         EXPECT_EQ(s.gamma_algorithm, 0);
       }},
      {"a later start mode keeps the file name; a later file replaces it",
       "INGAMMA first.gam; INGAMMA DEFAULT; INLAMBDA a.lam; INLAMBDA b.lam;",
       [&] {
         // A start mode changes gamma_start and leaves the stored name alone, so a name can be
         // present although it is not the chosen start. Test the start mode, not the name.
         EXPECT_EQ(s.gamma_start, START_DEFAULT);
         EXPECT_EQ(str(s.gamma_file_name), "first.gam");
         EXPECT_EQ(str(s.lambda_file_name), "b.lam");
       }},
      {"nothing sets an algorithm back or refits", "GRADIENT; GAMMAFIT other; INLAMBDA RANDOM NOFIT; INLAMBDA DEFAULT;",
       [&] {
         // GAMMAFIT with an unknown word leaves the gradient choice standing, and an INLAMBDA
         // without NOFIT does not turn fitting on again.
         EXPECT_EQ(s.gamma_algorithm, 1);
         EXPECT_EQ(s.fit_lambda, 0);
         EXPECT_EQ(s.lambda_start, START_DEFAULT);
       }},
      {"words before a keyword and lone semicolons are ignored", ";;hello world INFILE d.dat;;",
       [&] { EXPECT_EQ(str(s.data_file_name), "d.dat"); }},
      {"a keyword as an argument", "INFILE INPUT; INPUT ID INFILE;",
       [&] {
         // Keywords count only where a statement begins. Inside a statement every word up to the
         // semicolon is an argument.
         EXPECT_EQ(str(s.data_file_name), "INPUT");
         EXPECT_EQ(str(s.variable_names[1]), "INFILE");
       }},
      {"statements without their argument change nothing",
       "PROFILES 3; RECORDS 9; INFILE d; INGAMMA RANDOM; GRADIENT;\n"
       "INFILE; INLAMBDA; INGAMMA; PROFILES; RECORDS; GAMMAFIT; LAMBDAFIT; INPUT;",
       [&] {
         // The second line repeats the statements without arguments: the values of the first line
         // must survive, and those not set there must keep their defaults. The empty INPUT leaves
         // the label null.
         EXPECT_EQ(s.profiles, 3);
         EXPECT_EQ(s.max_records, 9);
         EXPECT_EQ(str(s.data_file_name), "d");
         EXPECT_EQ(s.gamma_start, START_RANDOM);
         EXPECT_EQ(s.lambda_start, START_DEFAULT);
         EXPECT_EQ(s.case_label, nullptr);
       }},
      {"INPUT; with NOID declares no variables", "INFILE d NOID; INPUT;",
       [&] {
         // Here an INPUT without arguments still has an effect, because NOID supplies the label by
         // itself.
         EXPECT_EQ(str(s.case_label), "RECNUM");
         EXPECT_EQ(s.input_count, 0);
       }},
      {"a name given twice counts once", "INPUT ID A B C; INTERNAL A a; INTERNAL B; EXTERNAL C, c;",
       [&] {
         // The counts follow distinct variables, not words: A and a flag the same variable, so
         // with B the internal count is 2. A second INTERNAL adds to the first.
         EXPECT_EQ(s.internal_count, 2);
         EXPECT_EQ(s.external_count, 1);
       }},
      {"names match whatever their case", "INPUT ID Age sex; INTERNAL AGE; EXTERNAL SEX;",
       [&] {
         EXPECT_EQ(s.internal_flags[1], 1);
         EXPECT_EQ(s.external_flags[2], 1);
       }},
      {"a later INPUT clears the lists", "INPUT ID A B; INTERNAL A; EXTERNAL B; INPUT ID A B C;",
       [&] {
         // Flags belong to positions in the variable list, so a new list has to clear them.
         // Otherwise A's old flag would apply to whatever now stands at position 1.
         EXPECT_EQ(s.input_count, 3);
         EXPECT_EQ(s.internal_count, 0);
         EXPECT_EQ(s.external_count, 0);
         EXPECT_EQ(s.internal_flags[1], 0);
         EXPECT_EQ(str(s.variable_names[3]), "C");
       }},
      {"model variables add up at the end", "INPUT ID A B C; INTERNAL A B; EXTERNAL C;",
       [&] { EXPECT_EQ(s.model_variable_count, 3); }},
      {"a NUL byte ends what the line shows", std::string("PROFILES 2;\0PROFILES 3;\n", 24),
       [&] { EXPECT_EQ(s.profiles, 2); }},
  };
  // Each case starts from a fresh run because much of the state carries over within one: a NOID or
  // NOFIT from an earlier row would otherwise change the rows after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::discard_run();
    read_control(c.text);
    c.check();
    // Words the reader passes over do not count as errors, so even the rows with unknown words
    // must end at 0.
    EXPECT_EQ(run.error_count, 0);
  }
}

// The updates chosen by GAMMAFIT, LAMBDAFIT, GRADIENT, EM and ACCELERATE
// (0 fixed point, 1 gradient, 2 EM): each row's three choices.
TEST_F(ControlTest, UpdateChoices) {
  struct Case {
    const char* name;
    const char* text;
    int16_t gamma_algorithm, lambda_algorithm;
    uint8_t accelerate;
  };
  // In the first row EMS and E are not the whole option word, so the earlier 2 and 1 stand. In the
  // second, EMS is a statement and matches EM by its beginning: both become 2, GRADIENT makes both
  // 1, and LAMBDAFIT Em changes lambda alone to 2. In the third, the longer word accelerated still
  // matches its keyword.
  const Case cases[] = {
      {"EM as an option word and as a statement; the last choice counts",
       "GAMMAFIT em; LAMBDAFIT GRADIENT; GAMMAFIT EMS; LAMBDAFIT E;", 2, 1, 0},
      {"EM sets both, GRADIENT both back, then one update EM", "EMS; GRADIENT; LAMBDAFIT Em;", 1, 2, 0},
      {"ACCELERATE takes no argument and changes no update", "accelerated ignored; ACCELERATE;", 0, 0, 1},
  };
  const RunSettings& s = run.settings;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::discard_run();
    read_control(c.text);
    EXPECT_EQ(s.gamma_algorithm, c.gamma_algorithm);
    EXPECT_EQ(s.lambda_algorithm, c.lambda_algorithm);
    EXPECT_EQ(s.accelerate, c.accelerate);
    EXPECT_EQ(run.error_count, 0);
  }
}

// PROFILES and RECORDS values read as a 32-bit text-to-long; a value that
// does not fit its 16-bit field is invalid, never wrapped, and RECORDS is
// invalid past the 16249 records the allocator's blocks hold.
TEST_F(ControlTest, ProfilesAndRecordsValues) {
  // An unusable PROFILES shows as 0 with no flag of its own here, while RECORDS has
  // records_invalid, since 0 is also what it holds when no limit was given.
  struct Case {
    const char* text;
    int16_t profiles;
    int16_t max_records;
    uint8_t records_invalid;
  };
  // 65539 is chosen because it would wrap to 3 in 16 bits and pass for a good value; 70000 would
  // wrap to 4464. Text without digits reads as 0, which is not invalid for RECORDS, whereas -5 is.
  // The last two rows show that a later statement replaces both value and flag, in either
  // direction.
  const Case cases[] = {
      {"PROFILES abc; RECORDS x12;", 0, 0, 0},
      {"PROFILES +7; RECORDS 3x;", 7, 3, 0},
      {"PROFILES 32767; RECORDS 16249;", 32767, 16249, 0},
      {"PROFILES 32768; RECORDS 16250;", 0, 0, 1},
      {"RECORDS 32767;", 0, 0, 1},
      {"PROFILES 70000; RECORDS 70000;", 0, 0, 1},
      {"PROFILES 65539; RECORDS 65539;", 0, 0, 1},
      {"PROFILES -2; RECORDS -5;", 0, 0, 1},
      {"PROFILES 0; RECORDS 0;", 0, 0, 0},
      {"PROFILES 99999999999999999999; RECORDS -99999999999999999999;", 0, 0, 1},
      {"PROFILES 007; RECORDS -0;", 7, 0, 0},
      {"PROFILES 4; PROFILES x;", 0, 0, 0},
      {"RECORDS 70000; RECORDS 100;", 0, 100, 0},
      {"RECORDS 100; RECORDS 70000;", 0, 0, 1},
  };
  // Nothing is expected of error_count here; the outcome of a bad value is read from the fields
  // alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing_support::discard_run();
    read_control(c.text);
    EXPECT_EQ(run.settings.profiles, c.profiles);
    EXPECT_EQ(run.settings.max_records, c.max_records);
    EXPECT_EQ(run.settings.records_invalid, c.records_invalid);
  }
}

// SEED takes 0..2147483647; anything else (no digits, a sign, a value the
// 32-bit reading would clamp) is invalid and chooses no seed. The last SEED
// statement counts.
TEST_F(ControlTest, SeedValues) {
  // Whether a seed was given is kept apart from its value, because 0 is a valid seed and also what
  // the field holds without one.
  struct Case {
    const char* text;
    uint8_t given;
    uint32_t seed;
    uint8_t invalid;
  };
  // 2147483648 would be clamped to 2147483647, itself a valid seed, so the clamped value alone
  // cannot tell them apart. Counting digits would not do either, as 0002147483647 is accepted. A
  // sign by itself is no obstacle: +7x gives 7 and -0 gives 0, while -1 is invalid. An invalid
  // statement also drops an earlier good seed.
  const Case cases[] = {
      {"", 0, 0, 0},
      {"SEED;", 0, 0, 0},
      {"SEED 0;", 1, 0, 0},
      {"SEED = 12345;", 1, 12345, 0},
      {"seed +7x;", 1, 7, 0},
      {"SEED -0;", 1, 0, 0},
      {"SEED 2147483647;", 1, 2147483647u, 0},
      {"SEED 0002147483647;", 1, 2147483647u, 0},
      {"SEED 2147483648;", 0, 0, 1},
      {"SEED 99999999999999999999;", 0, 0, 1},
      {"SEED -1;", 0, 0, 1},
      {"SEED abc;", 0, 0, 1},
      {"SEED -5; SEED 9;", 1, 9, 0},
      {"SEED 9; SEED 4000000000;", 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing_support::discard_run();
    read_control(c.text);
    EXPECT_EQ(run.settings.seed_given, c.given);
    EXPECT_EQ(run.settings.seed, c.seed);
    EXPECT_EQ(run.settings.seed_invalid, c.invalid);
    EXPECT_EQ(run.error_count, 0);  // the checks report it
  }
}

// MISSING's arguments are codes as a data value is judged (-128..127, an
// optional sign, ".0" allowed); none stands for -1. Each code counts once,
// and the last MISSING statement replaces the earlier ones; one argument
// that is no code makes the statement invalid and leaves nothing missing.
TEST_F(ControlTest, MissingCodes) {
  // The codes are listed in ascending order because the stored codes are compared with them
  // element by element.
  struct Case {
    const char* text;
    uint8_t given;
    std::vector<int16_t> codes;  // ascending
    uint8_t invalid;
  };
  // In the third row 9 appears twice and is stored once, and the codes come out sorted: -128, -1,
  // 8, 9, 127. In the fourth, 9.0, -0, 007 and 8. read as 9, 0, 7 and 8. "MISSING 9 2.5;" stores
  // nothing, not even the good 9. 128 and -129 lie one step outside the range.
  const Case cases[] = {
      {"", 0, {}, 0},
      {"MISSING;", 1, {-1}, 0},
      {"missing = 9, -1 9 +8 -128 127;", 1, {-128, -1, 8, 9, 127}, 0},
      {"MISSING 9.0 -0 007 8.;", 1, {0, 7, 8, 9}, 0},
      {"MISSING 128;", 0, {}, 1},
      {"MISSING -129;", 0, {}, 1},
      {"MISSING NA;", 0, {}, 1},
      {"MISSING .;", 0, {}, 1},
      {"MISSING 9 2.5;", 0, {}, 1},
      {"MISSING 1x;", 0, {}, 1},
      {"MISSING 9; MISSING;", 1, {-1}, 0},
      {"MISSING NA; MISSING 3;", 1, {3}, 0},
      {"MISSING 3; MISSING NA;", 0, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing_support::discard_run();
    read_control(c.text);
    const RunSettings& s = run.settings;
    EXPECT_EQ(s.missing_given, c.given);
    EXPECT_EQ(s.missing_invalid, c.invalid);
    // Copies the used part of the array into a vector, so that one comparison covers count, order
    // and values.
    EXPECT_EQ(std::vector<int16_t>(s.missing_codes, s.missing_codes + s.missing_count), c.codes);
    // Asks about every code in the range, so a lookup that finds too much is caught as well as one
    // that finds too little. is_missing_code takes just the code and answers for the run just
    // read.
    for (int code = -128; code <= 127; ++code)
      EXPECT_EQ(is_missing_code(code), std::count(c.codes.begin(), c.codes.end(), code) == 1) << code;
    EXPECT_EQ(run.error_count, 0);  // the checks report it
  }
}

// TOLERANCE takes the whole word as a decimal (or hexadecimal) number from
// 1e-15 to 0.1; ITERATIONS the leading whole number from 1 to 32767, a value
// the reading would clamp being invalid. Either one is invalid otherwise,
// and the last statement of its kind counts.
TEST_F(ControlTest, ToleranceAndIterationsValues) {
  // Both statements are tested in the same row to save cases, with separate given and invalid
  // flags, so a bad value of one must not disturb the other.
  struct Case {
    const char* text;
    uint8_t tolerance_given;
    double tolerance;
    uint8_t tolerance_invalid;
    uint8_t iterations_given;
    int16_t iterations;
    uint8_t iterations_invalid;
  };
  // Both ends of each range are valid: 1e-15 and 0.1, 1 and 32767. 9e-16, 0.11, 0 and 32768 fall
  // just outside. The two statements read differently: 1e-9x is refused because the whole word
  // must be a number, while +7x gives 7 iterations. nan fails every ordinary comparison, so a
  // range check written as "below the minimum or above the maximum" would let it through.
  const Case cases[] = {
      {"", 0, 0.0, 0, 0, 0, 0},
      {"TOLERANCE; ITERATIONS;", 0, 0.0, 0, 0, 0, 0},
      {"TOLERANCE 1e-9; ITERATIONS 5000;", 1, 1e-9, 0, 1, 5000, 0},
      {"tolerance = 0.1; iterations = 1;", 1, 0.1, 0, 1, 1, 0},
      {"TOLERANCE 1e-15; ITERATIONS 32767;", 1, 1e-15, 0, 1, 32767, 0},
      {"TOLERANCE 0x1p-20; ITERATIONS +7x;", 1, 0x1p-20, 0, 1, 7, 0},
      {"TOLERANCE 9e-16; ITERATIONS 32768;", 0, 0.0, 1, 0, 0, 1},
      {"TOLERANCE 0.11; ITERATIONS 0;", 0, 0.0, 1, 0, 0, 1},
      {"TOLERANCE 1e-9x; ITERATIONS -5;", 0, 0.0, 1, 0, 0, 1},
      {"TOLERANCE inf; ITERATIONS 99999999999999999999;", 0, 0.0, 1, 0, 0, 1},
      {"TOLERANCE nan; ITERATIONS abc;", 0, 0.0, 1, 0, 0, 1},
      {"TOLERANCE -1e-9; ITERATIONS 4000000000;", 0, 0.0, 1, 0, 0, 1},
      {"TOLERANCE x; TOLERANCE 1e-8; ITERATIONS 0; ITERATIONS 9;", 1, 1e-8, 0, 1, 9, 0},
      {"TOLERANCE 1e-8; TOLERANCE 1; ITERATIONS 9; ITERATIONS x;", 0, 0.0, 1, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing_support::discard_run();
    read_control(c.text);
    EXPECT_EQ(run.settings.tolerance_given, c.tolerance_given);
    // Exact equality is intended: the reader must arrive at the same double as the literal in the
    // table, and an invalid or absent value must leave exactly 0.0.
    EXPECT_EQ(run.settings.tolerance, c.tolerance);
    EXPECT_EQ(run.settings.tolerance_invalid, c.tolerance_invalid);
    EXPECT_EQ(run.settings.iterations_given, c.iterations_given);
    EXPECT_EQ(run.settings.iterations, c.iterations);
    EXPECT_EQ(run.settings.iterations_invalid, c.iterations_invalid);
    EXPECT_EQ(run.error_count, 0);  // the checks report it
  }
}

// The number readings above build on this conversion: skip leading blanks, take one sign, then
// decimal digits up to the first other character. Without digits the result is 0, and +0x5 gives 0
// because reading stops at the x.
TEST_F(ControlTest, TextToLongClampsTo32Bits) {
  struct Case {
    const char* text;
    int32_t value;
  };
  // The limits are those of 32 bits even where long has 64, so 3000000000 gives 2147483647 on
  // every platform.
  const Case cases[] = {
      {"", 0},           {"-", 0},           {"  \t12", 12},         {"-12abc", -12},
      {"+0x5", 0},       {"2147483647", 2147483647}, {"2147483648", 2147483647},
      {"3000000000", 2147483647}, {"-2147483648", INT32_MIN}, {"-3000000000", INT32_MIN},
      {"1 2", 1},
  };
  // The quotation marks in the failure text make an empty string or leading blanks visible.
  for (const Case& c : cases) EXPECT_EQ(text_to_long(c.text), c.value) << '"' << c.text << '"';
}

// Tests the keyword lookup by itself, without a control file. The word must begin with the
// complete keyword, in any case.
TEST_F(ControlTest, FindKeyword) {
  struct Case {
    const char* word;
    int16_t keyword;
  };
  // IN begins several keywords but completes none, so it gives KW_NONE, as do SEE and ITERATION.
  // XINPUT contains a keyword, but not at its start. EMPTY matches EM, which means a new keyword
  // beginning with an existing one would be ambiguous.
  const Case cases[] = {
      {"INFILE", KW_INFILE},     {"infiles", KW_INFILE},     {"InLambda", KW_INLAMBDA},
      {"INGAMMA", KW_INGAMMA},   {"INPUTS", KW_INPUT},       {"internal", KW_INTERNAL},
      {"EXTERNALS", KW_EXTERNAL}, {"PROFILES", KW_PROFILES}, {"RECORDSX", KW_RECORDS},
      {"GAMMAFIT", KW_GAMMAFIT}, {"LambdaFit", KW_LAMBDAFIT}, {"GRADIENT", KW_GRADIENT},
      {"seed", KW_SEED},         {"SEEDS", KW_SEED},         {"SEE", KW_NONE},
      {"Missing", KW_MISSING},   {"MISSINGS", KW_MISSING},   {"MISS", KW_NONE},
      {"Tolerance", KW_TOLERANCE}, {"ITERATIONS", KW_ITERATIONS}, {"ITERATION", KW_NONE},
      {"em", KW_EM},             {"EMPTY", KW_EM},           {"E", KW_NONE},
      {"Accelerate", KW_ACCELERATE}, {"ACCEL", KW_NONE},
      {"RECORD", KW_NONE},       {"IN", KW_NONE},            {"**NULL**", KW_NONE},
      {"", KW_NONE},             {"XINPUT", KW_NONE},
  };
  for (const Case& c : cases) EXPECT_EQ(find_keyword(c.word), c.keyword) << c.word;
  // The KW_ constants index KEYWORDS, so the table and the constants must keep the same order.
  // These two entries would show a shift.
  EXPECT_STREQ(KEYWORDS[KW_LAMBDAFIT], "LAMBDAFIT");
  EXPECT_STREQ(KEYWORDS[KW_ITERATIONS], "ITERATIONS");
}

TEST_F(ControlTest, SeparatorsTrimmingAndQuotes) {
  // All 256 byte values are tried, because the high ones are where a mistake would hide.
  for (int b = 0; b < 256; ++b) {
    // Where char is signed, bytes from 128 become negative, and a plain comparison with the blank
    // would call them separators. The expected value is therefore worked out from the int b.
    const char c = static_cast<char>(b);
    const bool expected = b <= 32 || c == ',' || c == ';' || c == '=';
    EXPECT_EQ(is_separator(c), expected) << b;
  }

  // The index at which the backward walk begins. The buffer has last + 2 bytes, so a terminator
  // remains at index 255 even when 0 to 254 are all filled.
  constexpr int last = 254;
  char line[last + 2] = {};
  // The blank between A and B must stay: the walk comes from the end and stops at the first byte
  // that is not blank, control or NUL.
  std::strcpy(line, "A B \t\x01\r\n");
  trim_trailing_blanks(line, last);
  EXPECT_STREQ(line, "A B");
  std::strcpy(line, "A \xC3\xA9 \r\n");
  trim_trailing_blanks(line, last);
  EXPECT_STREQ(line, "A \xC3\xA9") << "a high byte ends the walk";
  // Clears what the earlier strings left, since the next copy writes six bytes and no terminator.
  std::memset(line, 0, sizeof line);
  // memcpy because strcpy would stop at the inner NUL. The walk starts behind that NUL and stops
  // at Y, index 3: the blank and line end after Y become NUL, while the NUL and blank before it
  // are kept.
  std::memcpy(line, "X\0 Y \n", 6);
  trim_trailing_blanks(line, last);
  EXPECT_EQ(std::string(line, 6), std::string("X\0 Y\0\0", 6)) << "stops at the first other byte";
  // Fills indexes 0 to 254 with blanks, so the walk finds no other byte to stop it and has to end
  // at the start of the buffer.
  std::memset(line, ' ', last + 1);
  trim_trailing_blanks(line, last);
  EXPECT_EQ(line[0], '\0') << "a line of blanks is emptied whole";

  // An array, not a pointer to a literal, because the quotes are removed in place. They need not
  // pair up: each of the three kinds is dropped on its own.
  char quoted[] = "'a\"b`c'd\"";
  strip_quotes(quoted);
  EXPECT_STREQ(quoted, "abcd");
}

TEST_F(ControlTest, FileNamesAreKeptWhole) {
  // Starts as null, so the first call has to provide the storage. Later calls receive the same
  // pointer and may keep or replace what it points to.
  char* slot = nullptr;
  const std::string long_name(300, 'n');
  // The argument has 302 characters with its quotes, and the 300 between them must arrive uncut.
  set_file_name(slot, ("'" + long_name + "'").c_str());
  EXPECT_EQ(std::string(slot), long_name);
  set_file_name(slot, "short.dat");
  EXPECT_STREQ(slot, "short.dat") << "the larger slot is reused";
  set_file_name(slot, std::string(79, 'a').c_str());
  // Remembers the address so that the next call can be seen to write into the same storage, not
  // merely to store the right text.
  char* reused = slot;
  set_file_name(slot, "b");
  EXPECT_EQ(slot, reused);
  EXPECT_STREQ(slot, "b") << "the old name is cleared";
  set_file_name(slot, std::string(80, 'c').c_str());
  EXPECT_EQ(std::string(slot), std::string(80, 'c'));

  // The control file name from the argument: as given, quotes included,
  // never cut.
  const std::string file_name = "it's \"" + std::string(100, 'r') + "`.ctl";
  // Two files exist, one under the name as given and one under that name without its quotes. The
  // number of profiles tells which was opened: 2 for the exact name, 3 if the quotes had been
  // stripped as they are for names inside a control file.
  write_file(file_name, "PROFILES 2;\n");
  write_file("its " + std::string(100, 'r') + ".ctl", "PROFILES 3;\n");
  // The steps of read_control are done by hand here, because it would name the log after the
  // control file, and this one has an unusual name.
  create_log_file("run1.ctl");
  read_control_file(file_name.c_str());
  EXPECT_EQ(std::string(run.settings.control_file_name), file_name);
  EXPECT_EQ(run.settings.profiles, 2);
}

// Lines are read whole, trimmed and echoed one by one.
TEST_F(ControlTest, LinesEchoedToTheLog) {
  const std::string a254(254, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::string echo;  // the log before the end-of-file lines
  };
  // 254 is the length to watch: a line end right after it must not produce an extra empty line,
  // and a longer line must not be split. In the row with lone CRs, two CRs in a row give an empty
  // line while CR LF counts as one end. Trimming removes blanks and control bytes but not \xE9 or
  // \xFF.
  const Case cases[] = {
      {"a line of 300 characters is one line", std::string(254, 'x') + std::string(46, 'y') + "\n",
       dos({std::string(254, 'x') + std::string(46, 'y')})},
      {"254 characters and the line end are one line", a254 + "\nB\n", dos({a254, "B"})},
      {"trailing blanks, tabs and CR go", "INFILE x;  \t\x01\r\nnext \r\n", dos({"INFILE x;", "next"})},
      {"trailing high bytes stay", "INFILE \xE9\xFF\r\n", dos({"INFILE \xE9\xFF"})},
      {"empty lines and comments are echoed", "/* c */\n\n  \nX\n", dos({"/* c */", "", "", "X"})},
      {"a last line without a line end", "A\nB", dos({"A", "B"})},
      {"an empty file", "", ""},
      {"DOS line ends", "A\r\nB\r\n", dos({"A", "B"})},
      {"a lone CR ends a line", "A\rB\r\rC\r\nD", dos({"A", "B", "", "C", "D"})},
      {"text after a NUL is not echoed", std::string("X\0Y\nZ\n", 6), dos({"X", "Z"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::discard_run();
    read_control(c.text);
    // Comparing the whole log also proves that nothing else was written between the echo and the
    // closing lines.
    EXPECT_EQ(log_text(), c.echo + end_of_file_lines());
  }
}

// Words and names of a long line stay whole; tabs and lone CRs separate.
TEST_F(ControlTest, LongLinesAndOtherLineEnds) {
  const std::string long_name = std::string(600, 'd') + ".dat";
  // INFILE and 242 blanks take 248 characters, so the name begins before column 254 and runs far
  // past it. The two lone CRs end lines and the last line has no line end, which makes three
  // lines.
  read_control("INFILE" + std::string(242, ' ') + long_name + ";\rINPUT\tID\tA;\rINTERNAL A;PROFILES 2;");
  EXPECT_EQ(str(run.settings.data_file_name), long_name);
  EXPECT_EQ(str(run.settings.case_label), "ID");
  EXPECT_EQ(run.settings.input_count, 1);
  EXPECT_EQ(run.settings.internal_count, 1);
  EXPECT_EQ(run.control_file->line_count, 3);
}

// At most 1048576 bytes are read: the whole file, line ends included.
TEST_F(ControlTest, ControlFileLimit) {
  // The complete text expected on the screen when the reader gives up, so wording and spacing are
  // both checked.
  const std::string fatal = "\n\nQUM crashed for the following reason:\n\n\tControl file is longer than 1048576 bytes.\n\n";
  // A real statement at the front, 12 bytes long, so that a file that fits leaves something to
  // check in the settings.
  const std::string head = "PROFILES 2;\n";
  struct Case {
    const char* name;
    std::string text;
    bool fits;
  };
  // Words of one letter: a word longer than a block is the allocator's to
  // refuse.
  auto words = [](size_t n) {
    // Alternates x and a blank to exactly n bytes, beginning with x.
    std::string out;
    while (out.size() < n) out += out.size() % 2 ? ' ' : 'x';
    return out;
  };
  // The bytes left after the head: 1048576 - 12 = 1048564.
  const size_t rest = CONTROL_FILE_LIMIT - head.size();
  // The first row adds rest - 1 letters and blanks and one line end, landing exactly on the limit.
  // The third and fourth are one byte over, and that byte belongs to a line end, so a count of the
  // text alone would accept them. The last is all NUL bytes, which show nothing in the log but
  // still count.
  const Case cases[] = {
      {"exactly the limit, ending in a line end", head + words(rest - 1) + "\n", true},
      {"exactly the limit without a last line end", head + words(rest), true},
      {"one byte over in the line end", head + words(rest) + "\n", false},
      {"one byte over in the LF of CR LF", head + words(rest - 1) + "\r\n", false},
      {"one long line over", std::string(CONTROL_FILE_LIMIT + 1, '\0'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::discard_run();
    if (c.fits) {
      read_control(c.text);
      EXPECT_EQ(run.settings.profiles, 2);
    } else {
      // The read happens inside the callable because it ends in an exit with code 1; expect_exit
      // hands back what was printed.
      std::string printed = expect_exit(1, [&] { read_control(c.text); });
      EXPECT_EQ(printed, fatal);
    }
  }
  // An endless file ends there too.
  testing_support::discard_run();
  // read_control would write a file under the given name first, so the log and the screen are set
  // up directly. /dev/zero has no end, so the limit has to be noticed while reading.
  create_log_file("run1.ctl");
  setup_screen();
  std::string printed = expect_exit(1, [] { read_control_file("/dev/zero"); });
  EXPECT_EQ(printed, fatal);
  // The limit is detected before any line is handled, so a file that is refused leaves no partial
  // echo.
  EXPECT_EQ(log_text(), "") << "nothing of it was echoed";
}

TEST_F(ControlTest, ReaderErrorsAreCountedAndLogged) {
  read_control(
      "INTERNAL A, B;\n"
      "INPUT ID A B;\n"
      "EXTERNAL b C;\n");
  // A and B are unknown because INPUT has not been read yet, and C is not in its list: three
  // errors, one for each name.
  EXPECT_EQ(run.error_count, 3);
  EXPECT_EQ(run.settings.internal_count, 0) << "names before INPUT are lost";
  // The unknown C does not cost the statement its good name: b still matches B.
  EXPECT_EQ(run.settings.external_count, 1);
  // Errors stand directly under the line that caused them, in the order of the names, each
  // followed by an empty line.
  EXPECT_EQ(log_text(), dos({"INTERNAL A, B;", "Error: INTERNAL variable A not found.", "",
                             "Error: INTERNAL variable B not found.", "", "INPUT ID A B;", "EXTERNAL b C;",
                             "Error: EXTERNAL variable C not found.", ""}) +
                            end_of_file_lines());
}

// More than 64 arguments: one error with the keyword as the table writes it,
// then the statement takes its first 64.
TEST_F(ControlTest, MoreThan64Arguments) {
  // Builds V1 to Vn, each on a line of its own. The line end comes first, so it also separates V1
  // from the word before it.
  auto words = [](int n) {
    std::string out;
    for (int i = 1; i <= n; ++i) out += "\nV" + std::to_string(i);
    return out;
  };
  struct Case {
    std::string text;
    int16_t errors;
    int16_t input_count;
  };
  // The case label uses one of the 64 arguments: ID and 63 names fit, while with 64 names the last
  // is dropped and 63 variables remain. With NOID every argument is a variable, so 64 fit, and of
  // 100 the first 64 are taken.
  const Case cases[] = {
      {"INPUTS ID" + words(63) + ";", 0, 63},
      {"INPUTS ID" + words(64) + ";", 1, 63},
      {"INFILE d NOID; INPUT" + words(64) + ";", 0, 64},
      {"INFILE d NOID; input" + words(100) + ";", 1, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 30));
    testing_support::discard_run();
    read_control(c.text);
    EXPECT_EQ(run.error_count, c.errors);
    EXPECT_EQ(run.settings.input_count, c.input_count);
    if (c.errors) {
      // The message says INPUT although the rows write INPUTS and input. The line end in front
      // makes sure the error starts its own line in the log.
      EXPECT_NE(log_text().find("\r\nError: INPUT statement has more than 64 arguments.\r\n\r\n"), std::string::npos);
    }
  }

  testing_support::discard_run();
  // The limit applies even to a statement that takes no arguments, and the PROFILES after it must
  // still be read normally.
  read_control("GRADIENT" + words(65) + "; PROFILES 2;");
  EXPECT_EQ(run.error_count, 1);
  EXPECT_EQ(run.settings.gamma_algorithm, 1) << "applied after the error";
  EXPECT_EQ(run.settings.profiles, 2);
}

TEST_F(ControlTest, ControlFileThatCannotBeOpened) {
  create_log_file("run1.ctl");
  setup_screen();
  // The file exists under the name without quotes. If the reader stripped them it would open this
  // file, and the expected exit would not happen.
  write_file("missing.ctl", "PROFILES 2;\n");
  std::string printed = expect_exit(1, [] { read_control_file("'missing.ctl'"); });
  EXPECT_EQ(printed, "\n\nQUM crashed for the following reason:\n\n\tError opening control file.\n\n");
  EXPECT_STREQ(run.settings.control_file_name, "'missing.ctl'") << "the quotes are part of the name";
  EXPECT_EQ(log_text(), "");
}

// INPUT naming a variable twice would lose the second column silently: each
// such name is one error, at its second appearance. The case label is no
// variable.
TEST_F(ControlTest, InputNamingAVariableTwice) {
  struct Case {
    const char* text;
    std::vector<std::string> errors;
  };
  // The name is reported as written at its second appearance, so A B a reports a, and three times
  // A is still one error. With NOID the word ID is a variable and can clash; in "INPUT A A B;" the
  // first A is the label. The last row has three different names, since case is ignored for ASCII
  // letters only.
  const Case cases[] = {
      {"INPUT ID A B a;", {"a"}},
      {"INPUT ID A A A B b;", {"A", "b"}},
      {"INFILE d NOID; INPUT ID A id;", {"id"}},
      {"INPUT A A B;", {}},
      {"INPUT ID Gr\xC3\xB6\xC3\x9F" "e GR\xC3\x96\xC3\x9F" "E Gr\xF6\xDF" "e;", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing_support::discard_run();
    read_control(c.text);
    EXPECT_EQ(run.error_count, static_cast<int16_t>(c.errors.size()));
    std::vector<std::string> lines;
    for (const std::string& name : c.errors) lines.push_back("Error: INPUT statement names " + name + " twice.");
    std::string log = log_text();
    std::vector<std::string> found;
    // Collects every error in the log, from "Error: " up to the CR that ends its line. Stepping on
    // by one character avoids finding the same place again, and comparing the whole list also
    // catches an error too many.
    for (size_t at = log.find("Error: "); at != std::string::npos; at = log.find("Error: ", at + 1))
      found.push_back(log.substr(at, log.find('\r', at) - at));
    EXPECT_EQ(found, lines);
  }
}

// Words the reader passes over are kept as warnings with their line: a word
// where a statement is expected, an option a statement does not know, the
// arguments a statement does not take, a statement left without its ";".
TEST_F(ControlTest, IgnoredWordsBecomeWarnings) {
  struct Case {
    const char* text;
    std::vector<std::string> warnings;
  };
  // Builds the expected text. run1.ctl is the name read_control uses when none is given.
  auto w = [](int line, const std::string& what) { return "Warning: run1.ctl line " + std::to_string(line) + ": " + what; };
  // The line is that of the ignored word, not of its statement: nofits on the second line is
  // reported there though INGAMMA stands on the first. For a statement without a semicolon it is
  // the keyword's line, 3 for the INPUT row. A misspelt keyword gives one warning for itself and
  // one for each word after it. The last row has nothing to report: comments, lone semicolons and
  // known options are silent.
  const Case cases[] = {
      {"PROFILES 2;\n\nTOLERANSE 1e-8;\nLAMBDAFIT GRADENT;\n",
       {w(3, "TOLERANSE is no statement and was ignored"), w(3, "1e-8 is no statement and was ignored"),
        w(4, "GRADENT is no option of LAMBDAFIT and was ignored")}},
      {"lambdafits gradient now; GAMMAFIT x;",
       {w(1, "now is no option of LAMBDAFIT and was ignored"), w(1, "x is no option of GAMMAFIT and was ignored")}},
      {"INFILE d.dat NOID noids; INLAMBDA RANDOM NOFIT fixed; INGAMMA g.gam,\nnofits;",
       {w(1, "noids is no option of INFILE and was ignored"), w(1, "fixed is no option of INLAMBDA and was ignored"),
        w(2, "nofits is no option of INGAMMA and was ignored")}},
      {"PROFILES 3\nINPUT ID A;",
       {w(2, "INPUT is no option of PROFILES and was ignored"), w(2, "ID is no option of PROFILES and was ignored"),
        w(2, "A is no option of PROFILES and was ignored")}},
      {"RECORDS 5 6; SEED 1 2; GRADIENT please;",
       {w(1, "6 is no option of RECORDS and was ignored"), w(1, "2 is no option of SEED and was ignored"),
        w(1, "please is no option of GRADIENT and was ignored")}},
      {"TOLERANCE 1e-6 x; ITERATIONS 5 y; EM z; GAMMAFIT EM w;",
       {w(1, "x is no option of TOLERANCE and was ignored"), w(1, "y is no option of ITERATIONS and was ignored"),
        w(1, "z is no option of EM and was ignored"), w(1, "w is no option of GAMMAFIT and was ignored")}},
      {"PROFILES 2;\n\nINPUT ID\nA B", {w(3, "INPUT has no \";\" and was ignored")}},
      {"/* notes in comments */ INPUT ID A; INTERNAL A; INFILE d NOID; LAMBDAFIT GRADIENT; GRADIENT; ;;", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing_support::discard_run();
    read_control(c.text);
    EXPECT_EQ(run.settings.ignored_words, c.warnings);
    EXPECT_EQ(run.settings.ignored_word_count, static_cast<long>(c.warnings.size()));
  }

  // Past the first 20 only the count grows.
  testing_support::discard_run();
  std::string many;
  for (int i = 1; i <= 25; ++i) many += "note" + std::to_string(i) + "\n";
  read_control(many);
  // ASSERT because the next check reads element 19, which exists only if 20 warnings were kept.
  ASSERT_EQ(run.settings.ignored_words.size(), 20u);
  EXPECT_EQ(run.settings.ignored_words[19], w(20, "note20 is no statement and was ignored"));
  EXPECT_EQ(run.settings.ignored_word_count, 25);
}
