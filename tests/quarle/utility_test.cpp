// Text and file-name utilities: fold table, tokenisers, glob patterns, Base64,
// path components, argument and line splitting, folder listing and expansion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "quarle/quarle.h"
#include "quarle/base64.h"
#include "quarle/path.h"
#include "quarle/token.h"

namespace
{
// A fresh folder under the temporary area, removed with its files at the end.
class ScratchFolder
{
public:
  // Takes TMPDIR when it is set and not empty, else "/tmp". mkdtemp writes the unique name into
  // its argument, so the pattern is copied to a writable buffer with its own terminator.
  ScratchFolder()
  {
    const char *base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/utility_test_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    path_ = mkdtemp(buffer.data());
  }
  // Removes whatever the folder holds, sub-folders included. A copy of the object would remove the
  // same folder, so keep one object for each folder.
  ~ScratchFolder() { std::filesystem::remove_all(path_); }
  const std::string &path() const { return path_; }
  // Returns the full path of a file holding one byte; the temporary stream has closed it by then.
  std::string Touch(const std::string &name) const
  {
    const std::string file = path_ + "/" + name;
    std::ofstream(file) << "x";
    return file;
  }
  // mkdir makes one level only, so a parent must be made before its child.
  void Folder(const std::string &name) const { mkdir((path_ + "/" + name).c_str(), 0700); }

private:
  std::string path_;
};

// The name comes from malloc and is released with free, not ReleaseMemory. A failure gives an
// empty text.
std::string WorkingFolder()
{
  char *name = get_current_dir_name();
  const std::string folder = name != nullptr ? name : "";
  std::free(name);
  return folder;
}

// Takes over the list: each text is copied and released, then the array. The count must leave out
// a closing null entry.
std::vector<std::string> TakeList(char **list, int count)
{
  std::vector<std::string> names;
  for (int i = 0; i < count; i++)
  {
    names.emplace_back(list[i]);
    ReleaseMemory(&list[i]);
  }
  ReleaseMemory(&list);
  return names;
}

// The list itself must not be null, since the count is found by reading up to the null entry.
std::vector<std::string> TakeNullTerminated(char **list)
{
  int count = 0;
  while (list[count] != nullptr)
    count++;
  return TakeList(list, count);
}

TEST(LocaleCompare, FoldTable)
{
  // Letters fold to lower case: "[" (91) sorts before "a" (97), but would sort after "A" (65).
  // Above 127 only some pairs fold: C1 equals E1, while C0 and E0 differ and compare by their byte
  // values.
  const struct
  {
    const char *a;
    const char *b;
    int sign;
  } table[] = {
      {"ABC", "abc", 0},    {"Zebra", "zebrA", 0}, {"a", "b", -1},       {"\xC1", "\xE1", 0},
      {"\xC4", "\xE4", 0},  {"\xC6", "\xE6", 0},   {"\xD7", "\xF7", 0},  {"\xDA", "\xFA", 0},
      {"\xC0", "\xE0", -1}, {"\xC5", "\xE5", -1},  {"\xDB", "\xFB", -1}, {"\xDF", "\xFF", -1},
      {"abc", "ab", 1},     {"", "a", -1},         {"[", "a", -1},
  };
  for (const auto &row : table)
  {
    const int result = LocaleCompare(row.a, row.b);
    // Only the sign is compared, since the size of the result depends on the letters.
    EXPECT_EQ((result > 0) - (result < 0), row.sign) << row.a << " vs " << row.b;
  }
  // The result is the difference of the folded bytes, here 97 - 99 = -2.
  EXPECT_EQ(LocaleCompare("a", "c"), 'a' - 'c');
  EXPECT_EQ(LocaleCompare(nullptr, "a"), -1);
  EXPECT_EQ(LocaleCompare("a", nullptr), 1);
  // Two nulls do not compare equal: a null first argument gives -1 whatever the second is.
  EXPECT_EQ(LocaleCompare(nullptr, nullptr), -1);
  EXPECT_EQ(LocaleNCompare("ABCx", "abcY", 3), 0);
  EXPECT_NE(LocaleNCompare("ABCx", "abcY", 4), 0);
  // The limit of 10 lies beyond both texts, so the comparison must stop at their ends.
  EXPECT_EQ(LocaleNCompare("ab", "AB", 10), 0);
}

// Splits a whole text into the tokens GetToken reads.
std::vector<std::string> Tokens(const char *text)
{
  std::vector<std::string> tokens;
  const char *p = text;
  while (*p != '\0')
  {
    const char *next = nullptr;
    tokens.push_back(GetToken(p, &next));
    // A token that consumes nothing would repeat without end, so the loop stops after recording
    // it.
    if (next == p)
      break;
    p = next;
  }
  return tokens;
}

TEST(GetToken, Table)
{
  using V = std::vector<std::string>;
  // Inside quotes or braces a backslash is dropped before the closing sign or another backslash,
  // but stays before other characters, as in c\d. In bare words and parentheses it stays in the
  // token. A name with parentheses is one token, spaces included, while url(#...) gives just the
  // inner name.
  const struct
  {
    const char *text;
    V tokens;
  } table[] = {
      {"fill-opacity 0.5", {"fill-opacity", "0.5"}},
      {"\"a\\\"b\"", {"a\"b"}},
      {"'c\\d' {x\\}y}", {"c\\d", "x}y"}},
      {"\"a\\\\b\"", {"a\\b"}},
      {"-abc", {"-", "abc"}},
      {"#ff0000", {"#ff0000"}},
      {"url(#grad)", {"grad"}},
      {"URL(#clip1) url(#", {"clip1", ""}},
      {"10,20", {"10", ",", "20"}},
      {"+5e2 50% .5", {"+5e2", "50%", ".5"}},
      {"fill rgb(1, 2, 3) x", {"fill", "rgb(1, 2, 3)", "x"}},
      {"f(a\\) b) c", {"f(a\\) b)", "c"}},
      {"g(open to end", {"g(open to end"}},
      {"<include file=\"x.qrl\"/>", {"<include", "file", "=", "x.qrl", "/", ">"}},
      {"a\\ b=c", {"a\\ b", "=", "c"}},
      {"\"unterminated", {"unterminated"}},
      {"   ", {""}},
      {"@*!", {"@", "*", "!"}},
  };
  for (const auto &row : table)
    EXPECT_EQ(Tokens(row.text), row.tokens) << row.text;
}

// The number token's value comes with it, as strtod reads the token, and
// only for tokens read as numbers; the token and the end are GetToken's.
TEST(GetToken, NumberTokenCarriesItsValue)
{
  // Whatever strtod can start to read counts as a number, so "0x1A", "inf" and "1e999" do. A
  // quoted '7' and a sign without digits do not.
  const struct
  {
    const char *text;
    bool numeric;
  } table[] = {
      {"12.5,3", true}, {" -3e2 x", true},     {"50%", true},      {"+.5", true},
      {"0x1A", true},   {"7e", true},          {"1e999", true},    {"-0", true},
      {"inf", true},    {"nan(abc) z", true},  {"2.5.5", true},    {" \t 9", true},
      {"'7'", false},   {"rgb(1,2,3)", false}, {"url(#1)", false}, {",", false},
      {"", false},      {"-x", false},
  };
  for (const auto &row : table)
  {
    const char *end = nullptr, *expected_end = nullptr;
    // Starts as the opposite of the expected answer, so a call that leaves it unset fails.
    bool numeric = !row.numeric;
    double value = -1.0;
    const std::string token = detail::GetNumberToken(row.text, &end, &numeric, &value);
    EXPECT_EQ(token, GetToken(row.text, &expected_end)) << row.text;
    EXPECT_EQ(end, expected_end) << row.text;
    EXPECT_EQ(numeric, row.numeric) << row.text;
    const double read = std::strtod(token.c_str(), nullptr);
    if (numeric)
    {
      // The bytes are compared because == would take -0 for 0. Two NaN values never compare equal
      // and may differ in their bits, so they pass by isnan.
      EXPECT_TRUE(std::memcmp(&value, &read, sizeof(value)) == 0 ||
                  (std::isnan(value) && std::isnan(read)))
          << row.text;
    }
  }
  bool numeric = true;
  double value = 0.0;
  // A null text with no end pointer is allowed; it gives an empty token and still clears the flag.
  EXPECT_EQ(detail::GetNumberToken(nullptr, nullptr, &numeric, &value), "");
  EXPECT_FALSE(numeric);
}

TEST(GetToken, EndOfWhiteSpaceAndEmptyText)
{
  const char text[] = "  \t ";
  const char *end = nullptr;
  // Starts filled, to show that an empty result is really written.
  char token[8] = "junk";
  GetToken(text, &end, token, sizeof(token));
  EXPECT_STREQ(token, "");
  // The end moves past all four white-space characters to the terminator, so a loop over the text
  // can finish.
  EXPECT_EQ(end, text + 4);
  GetToken("", &end, token, sizeof(token));
  EXPECT_STREQ(token, "");
  GetToken(nullptr, nullptr, token, sizeof(token));
  EXPECT_STREQ(token, "");
}

TEST(GetToken, LongTokenIsCutButFullyConsumed)
{
  // Runs once with a bare word and once with a quoted one.
  for (const char open : {'\0', '"'})
  {
    std::string text;
    if (open != '\0')
      text += open;
    text += std::string(10000, 'n');
    if (open != '\0')
      text += open;
    text += " next";
    char token[16];
    const char *end = nullptr;
    GetToken(text.c_str(), &end, token, sizeof(token));
    // Sixteen bytes hold fifteen characters and the terminator.
    EXPECT_EQ(std::string(token), std::string(15, 'n'));
    // The end lies after all 10000 characters and the closing quote, not after the fifteen kept,
    // so the next token is read whole.
    EXPECT_EQ(GetToken(end, &end), "next");
    // The form that returns a string does not cut.
    EXPECT_EQ(GetToken(text.c_str(), nullptr).size(), 10000u);
  }
}

TEST(Tokenizer, WalksQuotesBreaksAndEscapes)
{
  const char line[] = "  one, \"Two, three\" four\\ five";
  TokenizerState state;
  char token[64], breaker, quoted;
  // The offset into the line, moved on by every call. It must go back to 0 before another line is
  // read.
  int next = 0;
  const struct
  {
    const char *token;
    char breaker;
    // With a flag of 1, bare tokens come out in upper case and quoted ones keep their case. The
    // escaped space joins "four" and "five" into one token.
    char quoted;
  } expected[] = {{"ONE", ',', 0}, {"Two, three", 0, 1}, {"FOUR FIVE", 0, 0}};
  for (const auto &row : expected)
  {
    ASSERT_EQ(Tokenizer(&state, 1, token, sizeof(token), line, " ", ",", "\"", '\\', &breaker,
                        &next, &quoted),
              0);
    EXPECT_STREQ(token, row.token);
    EXPECT_EQ(breaker, row.breaker);
    EXPECT_EQ(quoted, row.quoted);
  }
  // The result is 0 for a token and 1 once the line is used up.
  EXPECT_EQ(Tokenizer(&state, 0, token, sizeof(token), line, " ", ",", "\"", '\\', &breaker, &next,
                      &quoted),
            1);

  // A quote right after a token ends it without being consumed; the limit cuts.
  const char tight[] = "abcdef\"q\"";
  next = 0;
  Tokenizer(&state, 2, token, 4, tight, " ", "", "\"", '\\', &breaker, &next, &quoted);
  EXPECT_STREQ(token, "abc");
  EXPECT_EQ(breaker, '"');
  // The cut token is still consumed whole: "abcdef" fills offsets 0 to 5, so the offset stops on
  // the quote at 6, and the next call reads the quoted "q" from there.
  EXPECT_EQ(next, 6);
  Tokenizer(&state, 2, token, sizeof(token), tight, " ", "", "\"", '\\', &breaker, &next, &quoted);
  EXPECT_STREQ(token, "q");
  EXPECT_EQ(quoted, 1);
}

TEST(GlobExpression, Table)
{
  // Matching keeps case. A text that runs out inside braces still matches, so "ab" fits both
  // "{abc}" and "ab{c,d}", but an unclosed brace or bracket never does. Outside braces a backslash
  // does not make a star literal: "a\*b" matches "ab". An empty or null pattern matches
  // everything.
  const struct
  {
    const char *text;
    const char *pattern;
    bool match;
  } table[] = {
      {"photo.JPG", "*.jpg", false},
      {"photo.jpg", "*.jpg", true},
      {"a.b", "{a,b}.b", true},
      {"c.b", "{a,b}.b", false},
      {"ab", "{abc}", true},
      {"ab", "ab{c,d}", true},
      {"ab", "{a", false},
      {"x,y", "x{\\,}y", true},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"b", "[a-c]", true},
      {"d", "[a-c]", false},
      {"-", "[a-]", true},
      {"]", "[\\]]", true},
      {"a", "[]", false},
      {"a", "[a", false},
      {"\xE9", "[a-z]", false},
      {"anything", "", true},
      {"anything", "*", true},
      {"abc", "a*", true},
      {"abc", "*c", true},
      {"abc", "*b", false},
      {"abc", "a**c", true},
      {"", "*", true},
      {"", "?", false},
      {"aaab", "*a*a*a*b", true},
      {"ab", "a\\*b", true},
      {"img.png", "*.{png,gif}", true},
      {"img.tif", "*.{png,gif}", false},
      {"abc", nullptr, true},
      {nullptr, "*x", false},
  };
  for (const auto &row : table)
    EXPECT_EQ(GlobExpression(row.text, row.pattern), row.match)
        << (row.text ? row.text : "(null)") << " ~ " << (row.pattern ? row.pattern : "(null)");
}

TEST(GlobExpression, ManyStarsStayBounded)
{
  // Backtracking over every star would take astronomically long here.
  const std::string text(4000, 'a');
  // The text has no "b", so the match can only fail after the stars have tried their positions;
  // the next line adds the letter and must succeed.
  EXPECT_FALSE(GlobExpression(text.c_str(), "*a*a*a*a*a*a*a*a*a*a*a*a*b"));
  EXPECT_TRUE(GlobExpression((text + "b").c_str(), "*a*a*a*a*a*a*a*a*a*a*a*a*b"));
  // A star may match nothing, so 3000 of them on each side of the letter act like one.
  const std::string stars(3000, '*');
  EXPECT_TRUE(GlobExpression(text.c_str(), (stars + "a" + stars).c_str()));
}

TEST(Base64, KnownVectorsAndRoundTrips)
{
  // Three bytes make four characters. One byte left over gives two characters and "==", two give
  // three characters and "=".
  const struct
  {
    const char *plain;
    const char *encoded;
  } vectors[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
  for (const auto &row : vectors)
  {
    // Starts at 99, so a length left unset for the empty text is noticed.
    std::size_t length = 99;
    char *encoded = Base64Encode(reinterpret_cast<const unsigned char *>(row.plain),
                                 std::strlen(row.plain), &length);
    ASSERT_NE(encoded, nullptr);
    EXPECT_STREQ(encoded, row.encoded);
    EXPECT_EQ(length, std::strlen(row.encoded));
    ReleaseMemory(&encoded);
  }
  // Holds every byte value once, from 255 down to 0, so zero bytes and high bytes are covered.
  std::vector<unsigned char> bytes(256);
  for (int i = 0; i < 256; i++)
    bytes[i] = static_cast<unsigned char>(255 - i);
  // The sizes cover each remainder by three at both ends: 254 leaves 2, 255 leaves 0 and 256
  // leaves 1.
  for (std::size_t size : {0, 1, 2, 3, 4, 5, 254, 255, 256})
  {
    std::size_t encoded_length = 0, decoded_length = 0;
    char *encoded = Base64Encode(bytes.data(), size, &encoded_length);
    unsigned char *decoded = Base64Decode(encoded, &decoded_length);
    // Even size 0 must give a pointer, because null means invalid input.
    ASSERT_NE(decoded, nullptr) << size;
    EXPECT_EQ(decoded_length, size);
    EXPECT_EQ(std::memcmp(decoded, bytes.data(), size), 0);
    ReleaseMemory(&encoded);
    ReleaseMemory(&decoded);
  }
}

TEST(Base64, DecodeAcceptsWhiteSpaceAndRejectsBadInput)
{
  // White space may stand anywhere, even between padding signs, but nothing else may follow the
  // padding, and the padding must be complete. Unused bits must be zero: "g" is 32 (100000), so
  // "Zg==" passes, while "h" is 33 (100001) and leaves a bit set. "Zm9=" fails the same way, "9"
  // being 61 and "8" 60.
  const struct
  {
    const char *text;
    const char *plain; // null: invalid
  } table[] = {
      {"Zm9v\nYmFy", "foobar"}, {" Zg= =\t", "f"},     {"Zm8=\n", "fo"},   {"Zg==", "f"},
      {"Zg=", nullptr},         {"Z===", nullptr},     {"=", nullptr},     {"Zm9v!", nullptr},
      {"Zh==", nullptr},        {"Zm9=", nullptr},     {"Zg==x", nullptr}, {"Zg", nullptr},
      {"Zm9vY", nullptr},       {"Zg==Zg==", nullptr},
  };
  for (const auto &row : table)
  {
    std::size_t length = 0;
    unsigned char *decoded = Base64Decode(row.text, &length);
    if (row.plain == nullptr)
      EXPECT_EQ(decoded, nullptr) << row.text;
    else
    {
      ASSERT_NE(decoded, nullptr) << row.text;
      // The length is used because the decoded bytes are data and need not end in a zero.
      EXPECT_EQ(std::string(reinterpret_cast<char *>(decoded), length), row.plain);
    }
    ReleaseMemory(&decoded);
  }
}

// GetPathComponent is given no size, so the buffer must have the full MaxTextSize.
std::string Component(const char *path, PathType type)
{
  char component[MaxTextSize];
  GetPathComponent(path, type, component);
  return component;
}

TEST(GetPathComponent, LinuxPaths)
{
  // The prefix is the part before the colon and shows in no other component. RootPath cuts at the
  // last dot of the whole path, even one in a folder name, so "/no/such.dir/frame" gives
  // "/no/such". BasePath and ExtensionPath look at the last name only, and there a leading dot
  // starts no extension.
  const struct
  {
    const char *path;
    PathType type;
    const char *component;
  } table[] = {
      {"/usr/share/photo.gif", PrefixPath, ""},
      {"/usr/share/photo.gif", RootPath, "/usr/share/photo"},
      {"/usr/share/photo.gif", HeadPath, "/usr/share"},
      {"/usr/share/photo.gif", TailPath, "photo.gif"},
      {"/usr/share/photo.gif", BasePath, "photo"},
      {"/usr/share/photo.gif", ExtensionPath, "gif"},
      {"c:/x/new.gif", PrefixPath, "c"},
      {"c:/x/new.gif", HeadPath, "/x"},
      {"png:/no/such.dir/frame", RootPath, "/no/such"},
      {"png:/no/such.dir/frame", BasePath, "frame"},
      {"png:/no/such.dir/frame", ExtensionPath, ""},
      {"/x.gif", HeadPath, ""},
      {"x.gif", HeadPath, ""},
      {"x.gif", TailPath, "x.gif"},
      {".bashrc", BasePath, ".bashrc"},
      {".bashrc", ExtensionPath, ""},
      {".bashrc", RootPath, ""},
      {"archive.tar.gz", BasePath, "archive.tar"},
      {"archive.tar.gz", ExtensionPath, "gz"},
      {"", TailPath, ""},
  };
  for (const auto &row : table)
    EXPECT_EQ(Component(row.path, row.type), row.component) << row.path << " " << row.type;
}

TEST(GetPathComponent, ExistingFileKeepsItsColon)
{
  ScratchFolder folder;
  // The path is checked on disk: for an existing file the colon belongs to the name. The missing
  // "c:d.txt" below is split at its colon instead.
  const std::string file = folder.Touch("a:b.txt");
  EXPECT_EQ(Component(file.c_str(), PrefixPath), "");
  EXPECT_EQ(Component(file.c_str(), TailPath), "a:b.txt");
  const std::string missing = folder.path() + "/c:d.txt";
  EXPECT_EQ(Component(missing.c_str(), TailPath), "d.txt");
  // A component longer than a text buffer is cut, never overrun.
  const std::string long_path(5000, 'p');
  EXPECT_EQ(Component(long_path.c_str(), TailPath).size(), MaxTextSize - 1);
}

TEST(Strings, FormatSize)
{
  // The size is divided by 1024 only while it is above 1024, so 1024 stays as it is and 1536
  // becomes 1.5kb. Two to the power 50 stops at 1024.0tb, and twice that goes one step past the
  // last unit, leaving a bare 2.0. Negative sizes are not divided.
  const struct
  {
    SignedSize size;
    const char *text;
  } table[] = {
      {0, "0.0"},           {1024, "1024.0"},        {1536, "1.5kb"},    {1024 * 1024 + 1, "1.0mb"},
      {3LL << 30, "3.0gb"}, {1LL << 50, "1024.0tb"}, {1LL << 51, "2.0"}, {-5, "-5.0"}};
  for (const auto &row : table)
  {
    char buffer[MaxTextSize];
    FormatSize(row.size, buffer);
    EXPECT_STREQ(buffer, row.text) << row.size;
  }
}

TEST(Strings, StripEscapeSubstitute)
{
  // Outer white space goes first, then one pair of quotes. A text of a single character is left
  // alone, be it a quote or a space.
  const struct
  {
    const char *text;
    const char *stripped;
  } strips[] = {{"  'word'  ", "word"}, {"\"a b\"", "a b"}, {"\"", "\""}, {" ", " "},
                {"  x", "x"},           {" \" ", ""}};
  for (const auto &row : strips)
  {
    // Strip works in place, so the text is copied out of the literal into a writable buffer.
    char buffer[32];
    std::strcpy(buffer, row.text);
    Strip(buffer);
    EXPECT_STREQ(buffer, row.stripped) << "[" << row.text << "]";
  }

  // Both the given character and the backslash get a backslash in front. The result is a new text
  // that the caller releases.
  char *escaped = EscapeString("a'b\\c", '\'');
  EXPECT_STREQ(escaped, "a\\'b\\\\c");
  ReleaseMemory(&escaped);

  char *text = AcquireString("a-b-c");
  // The text is passed by address because its length may change. Text put in is not searched
  // again, or "-" to "--" would never end.
  EXPECT_TRUE(SubstituteString(&text, "-", "--"));
  EXPECT_STREQ(text, "a--b--c");
  EXPECT_FALSE(SubstituteString(&text, "+", "x"));
  EXPECT_STREQ(text, "a--b--c");
  // An empty search text changes nothing and counts as not found.
  EXPECT_FALSE(SubstituteString(&text, "", "x"));
  EXPECT_TRUE(SubstituteString(&text, "--", ""));
  EXPECT_STREQ(text, "abc");
  ReleaseMemory(&text);

  EXPECT_EQ(MultilineCensus(nullptr), 0u);
  // Lines are the newlines plus one, so a closing newline adds an empty last line: 2 + 1 = 3.
  EXPECT_EQ(MultilineCensus("a\nb\n"), 3u);
  // A percentage is taken of the interval, 50% of 200 being 100; a plain number ignores it.
  EXPECT_DOUBLE_EQ(StringToDoubleInterval("50%", 200.0), 100.0);
  EXPECT_DOUBLE_EQ(StringToDoubleInterval("12.5", 200.0), 12.5);

  char name[MaxTextSize] = "photo.gif";
  // The extension is replaced when there is one to replace; the bare "-" gets the format as a
  // prefix, and an empty format leaves the name alone.
  AppendImageFormat("png", name);
  EXPECT_STREQ(name, "photo.png");
  std::strcpy(name, "-");
  AppendImageFormat("png", name);
  EXPECT_STREQ(name, "png:-");
  std::strcpy(name, "photo.gif");
  AppendImageFormat("", name);
  EXPECT_STREQ(name, "photo.gif");
}

TEST(Strings, StringToArgv)
{
  int count = 0;
  // The first entry is the program name "quarle", which the count includes. Double quotes come off
  // and single quotes stay on, while letters that touch a closing quote, x and y here, end up in
  // no argument.
  char **argv = StringToArgv("  one \"two three\"x 'four five'y  six", &count);
  ASSERT_EQ(count, 5);
  // A null entry follows the counted ones, as in the argv of main.
  EXPECT_EQ(argv[count], nullptr);
  EXPECT_EQ(TakeList(argv, count),
            (std::vector<std::string>{"quarle", "one", "two three", "'four five'", "six"}));
  // An unclosed quote runs to the end of the text.
  argv = StringToArgv("\"open", &count);
  EXPECT_EQ(TakeList(argv, count), (std::vector<std::string>{"quarle", "open"}));
}

TEST(Strings, StringToListLinesAndDump)
{
  EXPECT_EQ(StringToList(nullptr), nullptr);
  EXPECT_EQ(TakeNullTerminated(StringToList("a\r\nb")), (std::vector<std::string>{"a", "b"}));
  // A closing newline gives an empty last line, whereas a carriage return at the end of a line is
  // simply dropped.
  EXPECT_EQ(TakeNullTerminated(StringToList("one\ntwo\n")),
            (std::vector<std::string>{"one", "two", ""}));
  EXPECT_EQ(TakeNullTerminated(StringToList("end\r")), (std::vector<std::string>{"end"}));

  // One control character turns the whole text into a hex dump: offset, bytes in hex, then the
  // characters with "-" for those that cannot be printed.
  const std::vector<std::string> dump = TakeNullTerminated(StringToList("x\x01y"));
  ASSERT_EQ(dump.size(), 1u);
  EXPECT_EQ(dump[0], "0x00000000: 780179   " + std::string(36, ' ') + " x-y");

  std::string twenty(20, 'z');
  twenty[0] = '\x02';
  const std::vector<std::string> two = TakeNullTerminated(StringToList(twenty.c_str()));
  // A dump line holds 20 bytes, and the line count is length / 20 + 1. Exactly 20 bytes therefore
  // give a second line with no bytes, at offset 0x14.
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].substr(0, 21), "0x00000000: 027a7a7a ");
  EXPECT_EQ(two[1], "0x00000014: " + std::string(45, ' ') + " ");
}

TEST(Files, ExpandFilenameUsesHome)
{
  const char *saved = std::getenv("HOME");
  // A copy, since the setenv below may invalidate the text getenv returned.
  const std::string saved_home = saved != nullptr ? saved : "";
  setenv("HOME", "/home/u", 1);
  // The tilde is replaced only at the start and only when the text ends or a slash follows, so
  // "~user" stays.
  const struct
  {
    const char *path;
    const char *expanded;
  } table[] = {
      {"~", "/home/u"}, {"~/x.png", "/home/u/x.png"}, {"~user/x", "~user/x"}, {"a~", "a~"}};
  for (const auto &row : table)
  {
    char path[MaxTextSize];
    std::strcpy(path, row.path);
    ExpandFilename(path);
    EXPECT_STREQ(path, row.expanded);
  }
  // Without HOME the tilde becomes ".", the working folder.
  unsetenv("HOME");
  char path[MaxTextSize] = "~/y";
  ExpandFilename(path);
  EXPECT_STREQ(path, "./y");
  // If HOME was unset at the start, it is already unset here.
  if (saved != nullptr)
    setenv("HOME", saved_home.c_str(), 1);
}

TEST(Files, AccessibleAndDirectory)
{
  ScratchFolder folder;
  const std::string file = folder.Touch("f.txt");
  const std::string missing = folder.path() + "/missing";
  EXPECT_TRUE(IsAccessible(file.c_str()));
  EXPECT_FALSE(IsAccessible(folder.path().c_str()));
  EXPECT_FALSE(IsAccessible(missing.c_str()));
  EXPECT_FALSE(IsAccessible(""));
  // Three answers are possible: 1 for a folder, 0 for something else or an empty name, -1 for a
  // missing one. Used as a plain condition, -1 would count as true.
  EXPECT_EQ(IsDirectory(folder.path().c_str()), 1);
  EXPECT_EQ(IsDirectory(file.c_str()), 0);
  EXPECT_EQ(IsDirectory(missing.c_str()), -1);
  EXPECT_EQ(IsDirectory(""), 0);
  // IsGlob looks at the characters alone, so the names need not exist.
  EXPECT_TRUE(IsGlob("a*.png"));
  EXPECT_TRUE(IsGlob("x{a}"));
  EXPECT_FALSE(IsGlob("plain.png"));
  EXPECT_FALSE(IsGlob(nullptr));
}

TEST(Files, ListFilesSortsAndKeepsTheWorkingFolder)
{
  ScratchFolder folder;
  for (const char *name : {"b.png", "A.png", "c.txt", ".hidden.png"})
    folder.Touch(name);
  folder.Folder("sub");
  const std::string before = WorkingFolder();
  int count = -1;
  char **list = ListFiles(folder.path().c_str(), "*.png", &count);
  ASSERT_NE(list, nullptr);
  // Folders are listed whatever the pattern, with a slash at the end, while hidden names are left
  // out. Upper case sorts before lower case here.
  EXPECT_EQ(TakeList(list, count), (std::vector<std::string>{"A.png", "b.png", "sub/"}));
  EXPECT_EQ(WorkingFolder(), before);
  EXPECT_EQ(ListFiles((folder.path() + "/none").c_str(), "*", &count), nullptr);
  // The count is set to 0 on failure too, so the old value does not remain.
  EXPECT_EQ(count, 0);
}

// Kept outside the tests because the handler is a plain function and cannot capture locals.
std::string recorded_reason, recorded_description;
// Copies both texts, so they can be checked after the failing call has returned; a null becomes an
// empty text.
void RecordError(ExceptionType, const char *reason, const char *description)
{
  recorded_reason = reason != nullptr ? reason : "";
  recorded_description = description != nullptr ? description : "";
}

TEST(Files, ExpandFilenames)
{
  ScratchFolder folder;
  folder.Touch("b.png");
  folder.Touch("A.png");
  folder.Folder("only");
  folder.Folder("only/sub");
  const std::string &d = folder.path();
  // Patterns that match files are replaced by the sorted names, and "png:" is repeated before each
  // name. The quoted pattern, the one after "vid:" and the one without a match come back
  // unchanged.
  const std::vector<std::string> input = {
      "prog",        d + "/*.png", "+profile",        "*.x",
      "plain",       "'*.png'",    "vid:" + d + "/*", "png:" + d + "/*.png",
      d + "/only/*", d + "/*.none"};
  std::vector<char *> argv;
  for (const std::string &argument : input)
    argv.push_back(const_cast<char *>(argument.c_str()));
  int count = static_cast<int>(argv.size());
  char **vector = argv.data();
  ASSERT_TRUE(ExpandFilenames(&count, &vector));
  // Stops the test if the old array came back: TakeList would then release memory owned by the two
  // vectors above.
  ASSERT_NE(vector, argv.data());
  EXPECT_EQ(TakeList(vector, count),
            (std::vector<std::string>{"prog", d + "/A.png", d + "/b.png", "+profile", "*.x",
                                      "plain", "'*.png'", "vid:" + d + "/*", "png:" + d + "/A.png",
                                      "png:" + d + "/b.png", d + "/only/*", d + "/*.none"}));
}

TEST(Files, ExpandFilenamesOfARelativePatternNamesTheWorkingFolder)
{
  ScratchFolder folder;
  folder.Touch("z.gif");
  const std::string before = WorkingFolder();
  ASSERT_EQ(chdir(folder.path().c_str()), 0);
  // The name is asked for again after chdir, since the temporary path may go through a symbolic
  // link and then differ.
  const std::string here = WorkingFolder();
  char *argv[] = {const_cast<char *>("prog"), const_cast<char *>("*.gif")};
  int count = 2;
  char **vector = argv;
  // The result is checked only after the old working folder is back, so a failed ASSERT cannot
  // leave later tests in a removed folder.
  const bool expanded = ExpandFilenames(&count, &vector);
  EXPECT_EQ(WorkingFolder(), here);
  ASSERT_EQ(chdir(before.c_str()), 0);
  ASSERT_TRUE(expanded);
  EXPECT_EQ(TakeList(vector, count), (std::vector<std::string>{"prog", here + "/z.gif"}));
}

// An argument as long as the name fields hold (2052 characters) is taken, as
// a file name of that length is everywhere else; a longer one is refused.
TEST(Files, ExpandFilenamesRefusesOverlongArgument)
{
  // One character too many: the terminator takes the last place, so MaxTextSize - 1 is the longest
  // that fits.
  const std::string long_argument(MaxTextSize, 'a');
  const std::string fits(MaxTextSize - 1, 'b');
  char *argv[] = {const_cast<char *>("prog"), const_cast<char *>(fits.c_str()),
                  const_cast<char *>(long_argument.c_str())};
  int count = 3;
  char **vector = argv;
  ErrorHandler previous = SetErrorHandler(RecordError);
  EXPECT_FALSE(ExpandFilenames(&count, &vector));
  SetErrorHandler(previous);
  // A refusal leaves the count and the array as they were, even though the argument before the
  // long one was acceptable.
  EXPECT_EQ(count, 3);
  EXPECT_EQ(vector, argv);
  EXPECT_EQ(recorded_reason, "TokenLengthExceedsLimit");
  EXPECT_EQ(recorded_description, long_argument);

  // The smaller count hides the long argument, so the same array is now accepted.
  count = 2;
  ASSERT_TRUE(ExpandFilenames(&count, &vector));
  EXPECT_EQ(TakeList(vector, count), (std::vector<std::string>{"prog", fits}));
}

TEST(Files, CreateTemporaryFileName)
{
  char path[MaxTextSize];
  ASSERT_TRUE(CreateTemporaryFileName(path));
  // The file exists as soon as the name is handed out, and the caller has to give it up
  // afterwards.
  EXPECT_TRUE(IsAccessible(path));
  RelinquishTemporaryFile(path);
}
} // namespace

// The markup escape of the HTML pages and the XML log: the apostrophe only
// when asked for, every other character as it stands.
TEST(Utility, EscapeMarkup)
{
  // Escaping does not recognise earlier escapes: "&amp;" becomes "&amp;amp;", so a text must pass
  // through only once.
  const struct
  {
    const char *text;
    bool apostrophe;
    const char *escaped;
  } cases[] = {{"", true, ""},
               {"plain text", true, "plain text"},
               {"a&b<c>d\"e'f", true, "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
               {"a&b<c>d\"e'f", false, "a&amp;b&lt;c&gt;d&quot;e'f"},
               {"&amp;", false, "&amp;amp;"}};
  for (const auto &c : cases)
    EXPECT_EQ(EscapeMarkup(c.text, c.apostrophe), c.escaped) << c.text;
}
