// The option checker the command front ends share, on a small table of its
// own: the letter rule, which sign reads the argument, where the last word an
// option reads may lie, the argument checks, and the value words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarle/handles.h"
#include "quarle/option_check.h"
#include "tests/common/blob_fixtures.h"
#include "tests/common/long_names.h"
#include "tests/quarle/command_driver.h"

namespace
{
using namespace detail;

constexpr ValueWord kColors[] = {{"red", 1}, {"green", 2}, {"blue", 3}};
constexpr ValueWord kExtra[] = {{"cyan", 4}};
const ValueWords kWords{kColors, kExtra, "green"};

int effects = 0;
void Count(CommandState &, const OptionUse &)
{
  effects++;
}

void RefuseAlways(CommandState &state, const OptionUse &use)
{
  ThrowException(state.exception, OptionError, "NotToday", use.argument);
  state.refused = true;
}

const CheckedOption kTable[] = {
    Flag("flag", Count),
    Present("word", "MissingWord", Count),
    Geometry("both", "MissingGeometry", Count, Signs::BothRead),
    Number("number", "MissingNumber", Count),
    Value("color", kWords, "UnrecognizedColor", Count),
    Value("loose", kWords, nullptr, Count),
    Geometry("split", "MissingGeometry", nullptr, Signs::MinusOnly),
    Value("split", kWords, "UnrecognizedColor", nullptr, "MissingType", Signs::PlusOnly),
    Present("last", "MissingLast", nullptr, Signs::MinusReads, Place::MayBeLast),
    Present("notlast", "MissingNotLast", nullptr, Signs::MinusReads, Place::NotLast),
    {.name = "pair", .check = ArgumentCheck::TypeOrder, .missing = "MissingOrder"},
    Present("refuse", "MissingWord", RefuseAlways),
};

struct Outcome
{
  CheckResult result;
  int index;
  std::string reason, description;
  int value;
};

// Checks words[0] in a vector of the program name and words, whose last word
// the command keeps for itself when output is set.
Outcome Check(const std::vector<std::string> &words, bool output = false)
{
  std::vector<const char *> argv{"quarle"};
  for (const std::string &word : words)
    argv.push_back(word.c_str());
  ImageInfoPtr image_info(CloneImageInfo(nullptr));
  ScopedException exception;
  CommandState state{image_info.get(), exception.get()};
  const int argc = static_cast<int>(argv.size());
  int index = 1;
  static int value;
  value = -1;
  const CheckedOption probe = Value(
      "probe", kWords, nullptr, [](CommandState &, const OptionUse &use) { value = use.value; });
  std::vector<CheckedOption> table(std::begin(kTable), std::end(kTable));
  table.push_back(probe);
  const CheckResult result =
      CheckOption(table, state, argc, argv.data(), output ? argc - 1 : argc, &index);
  return {result, index, exception.reason(), exception.description(), value};
}

TEST(OptionCheckTest, ArgumentsAndTheirPlaces)
{
  struct Case
  {
    std::vector<std::string> words;
    bool output;
    CheckResult result;
    int index; // the last word read
    const char *reason;
    const char *description;
  };
  const auto accepted = CheckResult::Accepted;
  const auto refused = CheckResult::Refused;
  const Case cases[] = {
      {{"-flag", "x"}, false, accepted, 1, "", ""},
      {{"+flag"}, false, accepted, 1, "", ""},
      {{"-Flag"}, false, refused, 1, "UnrecognizedOption", "-Flag"},
      {{"-fLAG"}, false, accepted, 1, "", ""},
      {{"-flags"}, false, refused, 1, "UnrecognizedOption", "-flags"},
      {{"-word", "x"}, false, accepted, 2, "", ""},
      {{"+word", "x"}, false, accepted, 1, "", ""},
      {{"-word"}, false, refused, 1, "MissingWord", "-word"},
      {{"-word", "out"}, true, refused, 1, "MissingWord", "-word"},
      {{"+both", "2x3"}, false, accepted, 2, "", ""},
      {{"-both", "huge"}, false, refused, 1, "MissingGeometry", "-both"},
      {{"-number", " -12x"}, false, accepted, 2, "", ""},
      {{"-number", "x12"}, false, refused, 1, "MissingNumber", "-number"},
      {{"-number", "-"}, false, refused, 1, "MissingNumber", "-number"},
      {{"-color", "BLUE"}, false, accepted, 2, "", ""},
      {{"-color", "cyan"}, false, accepted, 2, "", ""},
      {{"-color", "green"}, false, refused, 1, "UnrecognizedColor", "green"},
      {{"-color", "pink"}, false, refused, 1, "UnrecognizedColor", "pink"},
      {{"-loose", "pink"}, false, accepted, 2, "", ""},
      {{"-split", "2x2"}, false, accepted, 2, "", ""},
      {{"+split", "red"}, false, accepted, 2, "", ""},
      {{"+split", "2x2"}, false, refused, 1, "UnrecognizedColor", "2x2"},
      {{"-last", "out"}, true, accepted, 2, "", ""},
      {{"-notlast", "x"}, false, refused, 1, "MissingNotLast", "-notlast"},
      {{"-notlast", "x", "y"}, false, accepted, 2, "", ""},
      {{"-pair"}, false, refused, 1, "MissingType", "-pair"},
      {{"-pair", "x"}, false, refused, 1, "MissingOrder", "-pair"},
      {{"-pair", "x", "y"}, false, refused, 1, "MissingOrder", "-pair"},
      {{"-pair", "x", "3"}, false, accepted, 3, "", ""},
      {{"-refuse", "x"}, false, refused, 2, "NotToday", "x"},
  };
  for (const Case &c : cases)
  {
    const Outcome outcome = Check(c.words, c.output);
    EXPECT_EQ(outcome.result, c.result) << c.words[0];
    EXPECT_EQ(outcome.reason, c.reason) << c.words[0];
    EXPECT_EQ(outcome.description, c.description) << c.words[0];
    if (c.result == CheckResult::Accepted)
    {
      EXPECT_EQ(outcome.index, c.index) << c.words[0];
    }
  }
}

TEST(OptionCheckTest, ValueWordsGiveTheirValue)
{
  EXPECT_EQ(Check({"-probe", "Blue"}).value, 3);
  EXPECT_EQ(Check({"-probe", "cyan"}).value, 4);
  EXPECT_EQ(Check({"-probe", "pink"}).value, 0);
  EXPECT_EQ(Check({"+probe"}).value, 0);
}

TEST(OptionCheckTest, EffectsRunOnlyForAcceptedOptions)
{
  effects = 0;
  (void)Check({"-word", "x"});
  (void)Check({"-word"});
  (void)Check({"-color", "pink"});
  (void)Check({"+flag"});
  EXPECT_EQ(effects, 2);
}

TEST(OptionCheckTest, InputNames)
{
  for (const char *word : {"a.png", "-", "+", "", "x-y", "gif:-"})
    EXPECT_TRUE(IsInputName(word)) << word;
  for (const char *word : {"-a", "+a", "--", "-5"})
    EXPECT_FALSE(IsInputName(word)) << word;
}

// Every command refuses an input or output name longer than the 2052
// characters the name fields hold, with the limit in the reason, before it
// reads or writes: the file the name's first 2052 characters name (what a cut
// name is) keeps its bytes, and no file is made (before, convert replaced it
// and reported success). An extension a command gives a name that fits
// refuses it the same way when the name then no longer fits.
TEST(OptionCheckTest, CommandsRefuseNamesTooLongForTheFields)
{
  long_names::LongNameFolder folder;
  const std::string &victim = folder.victim();
  ImageListPtr picture = command_driver::Picture(4, 3);
  ASSERT_NE(picture, nullptr);
  ASSERT_TRUE(command_driver::Save(picture.get(), victim));
  const blob_fixtures::Bytes before = blob_fixtures::ReadFileBytes(victim);
  blob_fixtures::TempFolder out("longout");
  const std::string made = out / "made.png";
  // The victim's name with ".jpeg" for ".png": one character too long, and
  // ".../victim.jpe" when cut.
  const std::string cut_jpeg = victim.substr(0, victim.size() - 3) + "jpe";
  // The argument expansion reports its own refusal of a long word through the
  // error hook; the commands' records are what is checked here.
  struct QuietErrors
  {
    ErrorHandler previous = SetErrorHandler(nullptr);
    ~QuietErrors() { SetErrorHandler(previous); }
  } quiet;
  for (const std::string &name : {folder.Longer(2053), folder.Longer(4000), "png:" + victim})
  {
    const struct
    {
      const char *name;
      CommandHandler command;
      std::vector<std::string> words;
    } cases[] = {
        {"convert output", ConvertCommand, {victim, name}},
        {"convert input", ConvertCommand, {name, made}},
        {"composite output", CompositeCommand, {victim, victim, name}},
        {"composite input", CompositeCommand, {name, victim, made}},
        {"montage output", MontageCommand, {victim, name}},
        {"montage input", MontageCommand, {name, made}},
        {"identify", IdentifyCommand, {name}},
        {"varnate", VarnateCommand, {name}},
        {"varnate -format", VarnateCommand, {"-format", "jpeg", victim}},
    };
    for (const auto &c : cases)
    {
      SCOPED_TRACE(testing::Message() << c.name << ", " << name.size() << " characters");
      const command_driver::CommandRun run = command_driver::RunCommand(c.command, c.words);
      EXPECT_FALSE(run.result);
      EXPECT_EQ(run.reason, "FileNameTooLong");
      EXPECT_NE(run.description.find("at most 2052 characters"), std::string::npos);
      EXPECT_EQ(blob_fixtures::ReadFileBytes(victim), before);
      EXPECT_FALSE(long_names::LongNameFolder::Exists(name));
      EXPECT_FALSE(long_names::LongNameFolder::Exists(made));
      EXPECT_FALSE(long_names::LongNameFolder::Exists(cut_jpeg));
    }
  }
}
} // namespace
