// Tests of the configuration search and the shared configuration reader.
#include "quarle/configure.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quarle/memory.h"
#include "tests/common/scoped_env.h"

namespace
{
// A registry of "<item" records whose attributes are kept as "key=value" words.
struct ItemList
{
  // Holds one string per record, filled in by SetItemAttribute after StartItem has added it empty.
  std::vector<std::string> items;
  // Runs parallel to items: the entry at an index is the path of the text in which that record
  // began. StartItem adds to both vectors together, which keeps the indexes in step.
  std::vector<std::string> paths;
  // Joins the records with ";". The separator depends on whether anything has been written yet, so
  // a first record without attributes leaves no trace, while a later one does: {"", "name=f"}
  // gives "name=f", but {"name=a", ""} gives "name=a;".
  std::string Summary() const
  {
    std::string out;
    for (const std::string &item : items)
      out += (out.empty() ? "" : ";") + item;
    return out;
  }
};

// Opens a new empty record, which then receives the attributes that follow. The client pointer
// must be an ItemList, as the cast is not checked.
void StartItem(void *client, const char *path)
{
  auto *list = static_cast<ItemList *>(client);
  list->items.emplace_back();
  list->paths.emplace_back(path);
}

// Adds "key=value" to the record opened last. With no record open the attribute is dropped,
// because back() on an empty vector is undefined. Repeated keywords are kept side by side, so the
// tests can see how many times the reader passed them on.
void SetItemAttribute(void *client, const char *keyword, const char *value)
{
  auto *list = static_cast<ItemList *>(client);
  if (list->items.empty())
    return;
  std::string &item = list->items.back();
  // A blank goes in front of all but the first word: "name=a" followed by size and 1 becomes
  // "name=a size=1".
  item += (item.empty() ? "" : " ") + std::string(keyword) + "=" + value;
}

// Describes the test's file format to the reader. The empty braces give members that are not
// assigned here a defined value, so the reader never sees stray pointers in the callbacks left
// out.
ConfigureReaderInfo ItemReader()
{
  ConfigureReaderInfo reader{};
  reader.name = "items.qrl";
  reader.builtin = "<items>\n  <item name=\"builtin\"/>\n</items>\n";
  reader.element = "<item";
  reader.start = StartItem;
  reader.attribute = SetItemAttribute;
  return reader;
}

// Runs the item reader with the file folder/items.qrl found through QUARLE_HOME.
struct ReadResult
{
  ItemList list;
  bool from_file;
  ExceptionType severity;
  std::string reason, description;
};

// Performs one top-level read and turns the outcome into plain values that a test can compare. The
// environment variable object lives until the return, so it covers the whole read, includes as
// well.
ReadResult ReadItems(const ScratchFolder &folder)
{
  ScopedEnv env("QUARLE_HOME", folder.path().c_str());
  ReadResult result;
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  const ConfigureReaderInfo reader = ItemReader();
  // The 0 is the include depth of the outermost text; IncludeDepthLimit counts upwards from it.
  result.from_file = ReadConfigureFile(&reader, "items.qrl", 0, &result.list, &exception);
  result.severity = exception.severity;
  // The texts are copied into strings before the record is destroyed, and null becomes "", since a
  // std::string must not be built from a null pointer.
  result.reason = exception.reason ? exception.reason : "";
  result.description = exception.description ? exception.description : "";
  DestroyExceptionInfo(&exception);
  return result;
}
} // namespace

TEST(ConfigureReader, ElementsAttributesAndComments)
{
  struct Case
  {
    const char *text;
    // Written in the form Summary produces: records split by ";", attributes by blanks.
    const char *expected;
  } cases[] = {
      {"<?xml version=\"1.0\"?>\n<items>\n <item name=\"a\" size=\"1\"/>\n <ITEM "
       "name='b'/>\n</items>",
       "name=a size=1;name=b"},
      // A repeated attribute is passed on again; spacing around "=" does not matter.
      {"<item name = \"a\"\n name=\"c\" />", "name=a name=c"},
      // Values without quotes end at the first blank; the rest is skipped.
      {"<item format=two words >", "format=two"},
      // Escapes inside quotes, and a value with blanks and a line end.
      {"<item text=\"say \\\"hi\\\" \\\\ \\n\" more='a b\nc'/>",
       "text=say \"hi\" \\ \\n more=a b\nc"},
      // A comment with blanks hides the elements inside it.
      {"<!-- <item name=\"hidden\"/> --> <item name=\"seen\"/>", "name=seen"},
      // A comment run together is one token: it ends at the next "->" that
      // follows a token, swallowing the element between.
      {"<!--x--> <item name=\"d\"/> <!-- y --> <item name=\"e\"/>", "name=e"},
      // An element start directly followed by "/>" is one longer token.
      {"<item/> <item name=\"f\"/>", "name=f"},
      // Attributes before any record are ignored; so are keywords without "=".
      {"name=\"none\" lonely <item lonely name=\"g\"/>", "name=g"},
      // An unterminated quoted value runs to the end of the text.
      {"<item name=\"i\"/>\n<item name=\"h />\n", "name=i;name=h />\n"},
      // Empty quoted values are kept and do not end the reading.
      {"<item name=\"\"/> \"\" <item name=\"j\"/>", "name=;name=j"},
  };
  for (const Case &c : cases)
  {
    // A new folder for this case keeps the text of the previous one out of reach.
    ScratchFolder folder;
    folder.Write("items.qrl", c.text);
    const ReadResult result = ReadItems(folder);
    EXPECT_TRUE(result.from_file) << c.text;
    EXPECT_EQ(result.list.Summary(), c.expected) << c.text;
    // Odd input is read leniently: none of these texts, not even the unterminated quote, may leave
    // an exception behind.
    EXPECT_EQ(result.severity, UndefinedException) << c.text;
  }
}

// The file b.qrl exists twice, beside items.qrl and inside sub. The include in sub/a.qrl names it
// without a folder, so resolving it against the top folder would yield "name=wrong" instead of
// "name=b". The upper-case INCLUDE also shows that the element name is matched without regard to
// case.
TEST(ConfigureReader, IncludesAreRelativeToTheIncludingFile)
{
  ScratchFolder folder;
  folder.Write("items.qrl", "<item name=\"top\"/>\n<include file=\"sub/a.qrl\" />\n"
                            "<item name=\"after\"/>\n");
  folder.Write("sub/a.qrl", "<item name=\"a\"/>\n<INCLUDE file=\"b.qrl\"/>\n");
  folder.Write("sub/b.qrl", "<item name=\"b\"/>\n");
  folder.Write("b.qrl", "<item name=\"wrong\"/>\n");
  const ReadResult result = ReadItems(folder);
  // An include is read at the spot where it stands, and reading then goes on behind it; that is
  // why "after" comes last.
  EXPECT_EQ(result.list.Summary(), "name=top;name=a;name=b;name=after");
  ASSERT_EQ(result.list.paths.size(), 4u);
  EXPECT_EQ(result.list.paths[0], folder / "items.qrl");
  // Index 2 is the record "b", so the path given to StartItem is that of the included file and not
  // of the file that started the reading.
  EXPECT_EQ(result.list.paths[2], folder / "sub/b.qrl");
  EXPECT_EQ(result.severity, UndefinedException);
}

TEST(ConfigureReader, IncludeDepthLimit)
{
  // items.qrl is depth 0, f1.qrl depth 1, ..., f201.qrl depth 201.
  for (const bool include_in_last : {false, true})
  {
    ScratchFolder folder;
    // Builds a chain of 202 files, each naming the next. The last one, f201.qrl, gets an include
    // in the second pass only.
    for (int i = 0; i <= 201; i++)
    {
      const std::string name =
          i == 0 ? "items.qrl" : std::string("f").append(std::to_string(i)) + ".qrl";
      std::string text = "<item name=\"" + std::to_string(i) + "\"/>\n";
      if (i < 201 || include_in_last)
        text += "<include file=\"f" + std::to_string(i + 1) + ".qrl\"/>\n";
      folder.Write(name, text);
    }
    // The file exists in both passes, so its record can be absent only because the include was
    // refused, not because the file could not be found.
    folder.Write("f202.qrl", "<item name=\"202\"/>\n");
    const ReadResult result = ReadItems(folder);
    // Records 0 to 201 make 202 in both passes: depth 201 is still read, and the refusal of depth
    // 202 loses nothing gathered before it.
    ASSERT_EQ(result.list.items.size(), 202u) << include_in_last;
    EXPECT_EQ(result.list.items.back(), "name=201");
    if (include_in_last)
    {
      EXPECT_EQ(result.severity, ConfigureError);
      EXPECT_EQ(result.reason, "IncludeElementNestedTooDeeply");
      // The description names the file that holds the refused include, not the file it asked for.
      EXPECT_EQ(result.description, folder / "f201.qrl");
    }
    else
      EXPECT_EQ(result.severity, UndefinedException);
  }
}

// Covers two different misses. An include that cannot be found is reported and replaced by the
// built-in text, whereas a missing top-level file falls back to that text without an exception.
TEST(ConfigureReader, MissingFilesFallBackToTheBuiltInText)
{
  ScratchFolder folder;
  folder.Write("items.qrl", "<item name=\"one\"/>\n<include file=\"missing.qrl\"/>\n"
                            "<item name=\"two\"/>\n");
  const ReadResult result = ReadItems(folder);
  // Stays true although part of the records came from the built-in text, since the top-level file
  // itself was found.
  EXPECT_TRUE(result.from_file);
  EXPECT_EQ(result.list.Summary(), "name=one;name=builtin;name=two");
  EXPECT_EQ(result.reason, "UnableToOpenFile");
  EXPECT_EQ(result.description, folder / "missing.qrl");

  // No file anywhere: the built-in text, and the path is the bare name.
  ScopedEnv env;
  // Both variables are cleared, so neither of the folders they name can supply the file.
  env.Set("QUARLE_HOME", nullptr);
  env.Set("HOME", nullptr);
  ItemList list;
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  const ConfigureReaderInfo reader = ItemReader();
  EXPECT_FALSE(ReadConfigureFile(&reader, "items.qrl", 0, &list, &exception));
  EXPECT_EQ(list.Summary(), "name=builtin");
  EXPECT_EQ(list.paths.at(0), "items.qrl");
  EXPECT_EQ(exception.severity, UndefinedException);
  DestroyExceptionInfo(&exception);
}

// Records the callbacks as one string: "[" and the depth on entering a text, the keyword with its
// depth, and "]" on leaving. Includes appear through their brackets alone, as their keywords are
// not handed to the keyword callback.
TEST(ConfigureReader, IncludeAttributesAndEveryKeywordCallback)
{
  ScratchFolder folder;
  folder.Write("items.qrl", "<include locale=\"fr\" file=\"fr.qrl\"/>\n"
                            "<include locale=\"en\" file=\"en.qrl\"/>\n"
                            "<include file=\"all.qrl\" locale=\"fr\"/>\n<tail/>\n");
  folder.Write("fr.qrl", "<fr/>\n");
  folder.Write("en.qrl", "<en/>\n");
  folder.Write("all.qrl", "<all/>\n");
  struct Walk
  {
    std::string seen;
  } walk;
  ConfigureReaderInfo reader{};
  reader.name = "items.qrl";
  // The lambdas capture nothing and reach the walk object through the client pointer.
  reader.keyword = [](ConfigureParser *parser, const char *keyword, void *client)
  {
    static_cast<Walk *>(client)->seen +=
        std::string(keyword) + "@" + std::to_string(parser->depth) + " ";
  };
  // Answering false gives up the include element. Attributes are judged in the order written: "fr"
  // is refused before its file name is seen, whereas all.qrl has been read by the time its locale
  // turns up.
  reader.include_attribute = [](void *, const char *name, const char *value)
  { return std::strcmp(name, "locale") != 0 || std::strcmp(value, "en") == 0; };
  reader.enter = [](void *client, const ConfigureParser *parser)
  { static_cast<Walk *>(client)->seen += "[" + std::to_string(parser->depth) + " "; };
  reader.leave = [](void *client, const ConfigureParser *)
  { static_cast<Walk *>(client)->seen += "] "; };
  ScopedEnv env("QUARLE_HOME", folder.path().c_str());
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  EXPECT_TRUE(ReadConfigureFile(&reader, "items.qrl", 0, &walk, &exception));
  DestroyExceptionInfo(&exception);
  // "fr" abandons its element; "locale" after "file" filters nothing.
  EXPECT_EQ(walk.seen, "[0 [1 <en/>@1 ] [1 <all/>@1 ] <tail/>@0 ] ");
}

TEST(ConfigureSearch, OrderAndPaths)
{
  ScratchFolder folder;
  folder.Write("home/items.qrl", "from quarle home");
  folder.Write("user/.quarle/items.qrl", "from user home");
  // A decoy: it lies directly in the user's home, while the search looks in the .quarle folder
  // below it.
  folder.Write("user/items.qrl", "not searched");
  char path[MaxTextSize];
  std::size_t length = 0;
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  // Runs one search with exactly these two variables, null meaning that a variable is absent. The
  // path, length and exception are captured by reference, so the checks after a call see what that
  // call left in them.
  auto search = [&](const char *quarle_home, const char *home)
  {
    ScopedEnv env;
    env.Set("QUARLE_HOME", quarle_home);
    env.Set("HOME", home);
    char *text = GetConfigureBlob("items.qrl", path, &length, &exception);
    std::string result = text ? text : "(null)";
    ReleaseMemory(&text);
    return result;
  };
  const std::string home = folder / "home", user = folder / "user";
  EXPECT_EQ(search(home.c_str(), user.c_str()), "from quarle home");
  EXPECT_EQ(std::string(path), home + "/items.qrl");
  // "from quarle home" has 16 characters; the end mark is not counted.
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(search(nullptr, user.c_str()), "from user home");
  EXPECT_EQ(std::string(path), user + "/.quarle/items.qrl");
  // A HOME that is not an absolute path gets no "/.quarle".
  EXPECT_EQ(search(nullptr, "relative"), "(null)");
  // After a failed search the path still holds a name that was tried, which shows how the relative
  // HOME was used.
  EXPECT_EQ(std::string(path), "relative/items.qrl");
  EXPECT_EQ(search((folder / "nowhere").c_str(), nullptr), "(null)");
  // The failed searches above raise nothing; an exception is left to the caller.
  EXPECT_EQ(exception.severity, UndefinedException);

  // The built-in resource answers when no file is found.
  ASSERT_TRUE(RegisterConfigureResource("items.qrl", "resource text"));
  EXPECT_EQ(search(nullptr, nullptr), "resource text");
  EXPECT_EQ(std::string(path), "items.qrl");
  // Registering null takes the text out again, as the next search confirms, so it cannot answer
  // for items.qrl any longer.
  ASSERT_TRUE(RegisterConfigureResource("items.qrl", nullptr));
  EXPECT_EQ(search(nullptr, nullptr), "(null)");
  DestroyExceptionInfo(&exception);
}

TEST(ConfigureSearch, ReadFileText)
{
  ScratchFolder folder;
  // The length is given explicitly because a string built from the literal alone would stop at the
  // zero byte after "ab".
  const std::string text_file = folder.Write("a.txt", std::string("ab\0c", 4));
  const std::string empty_file = folder.Write("empty.txt", "");
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  // Starts at a value no file here has, so that a length left unwritten would be noticed.
  std::size_t length = 99;
  char *text = ReadFileText(text_file.c_str(), &length, &exception);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(length, 4u);
  // Compares five bytes for a file of four: the fifth is the zero that ends the returned text.
  EXPECT_EQ(std::memcmp(text, "ab\0c", 5), 0);
  ReleaseMemory(&text);
  // An empty file counts as no text, the same as a missing file or a folder, and none of the three
  // leaves an exception.
  EXPECT_EQ(ReadFileText(empty_file.c_str(), &length, &exception), nullptr);
  EXPECT_EQ(ReadFileText((folder / "missing").c_str(), &length, &exception), nullptr);
  EXPECT_EQ(ReadFileText(folder.path().c_str(), &length, &exception), nullptr);
  EXPECT_EQ(exception.severity, UndefinedException);
  EXPECT_TRUE(IsRegularFile(text_file.c_str()));
  EXPECT_FALSE(IsRegularFile(folder.path().c_str()));
  EXPECT_FALSE(IsRegularFile(""));
  DestroyExceptionInfo(&exception);
}
