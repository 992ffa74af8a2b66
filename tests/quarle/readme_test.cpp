// The README against the library: its format table says for every tag of the
// format registry whether it reads and writes as the registry does, its counts
// of tags are the registry's, its counts of composite operators and resize
// filters the library's, and the example programs it shows are those the
// consumer check compiles and runs.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quarle/handles.h"
#include "quarle/quarle.h"
#include "tests/test_source_dir.h"

namespace readme_test
{
namespace
{
std::string ReadText(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string &text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::string Trim(const std::string &text)
{
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos)
    return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The cells of a table row "| a | b |", trimmed.
std::vector<std::string> Cells(const std::string &line)
{
  std::vector<std::string> cells;
  std::string cell;
  for (std::size_t i = 1; i < line.size(); i++)
    if (line[i] == '|')
    {
      cells.push_back(Trim(cell));
      cell.clear();
    }
    else
      cell += line[i];
  return cells;
}

// The tags of a cell: a list separated by commas; "-" for none.
std::vector<std::string> Tags(const std::string &cell)
{
  std::vector<std::string> tags;
  if (cell == "-")
    return tags;
  std::istringstream in(cell);
  for (std::string tag; std::getline(in, tag, ',');)
    tags.push_back(Trim(tag));
  return tags;
}

// What a tag can do, as the table's columns name it.
enum class Can
{
  Neither,
  ReadAndWrite,
  Read,
  Write
};

const char *Name(Can can)
{
  switch (can)
  {
  case Can::ReadAndWrite:
    return "Read and write";
  case Can::Read:
    return "Read only";
  case Can::Write:
    return "Write only";
  default:
    return "neither";
  }
}

struct RegistryTag
{
  Can can;
  bool stealth;
};

// The library's own tags: the registry is emptied first (formats that tests
// register go with it; they register again when they need them) and filled
// again from the library's coders, as at start-up.
std::map<std::string, RegistryTag> RegistryTags()
{
  DestroyQuarleInfoList();
  ScopedException exception;
  std::map<std::string, RegistryTag> tags;
  for (const QuarleInfo *p = GetQuarleInfo("*", exception.get()); p != nullptr; p = p->next)
  {
    const Can can = p->decoder != nullptr && p->encoder != nullptr ? Can::ReadAndWrite
                    : p->decoder != nullptr                        ? Can::Read
                    : p->encoder != nullptr                        ? Can::Write
                                                                   : Can::Neither;
    tags[p->tag] = RegistryTag{can, p->stealth != 0};
  }
  return tags;
}

TEST(Readme, FormatTableIsTheRegistrys)
{
  const std::string readme = ReadText(TestSourceDir() + "/README.md");
  ASSERT_FALSE(readme.empty());
  const std::vector<std::string> lines = Lines(readme);
  const std::vector<std::string> header = {"Format", "Read and write", "Read only", "Write only"};
  std::size_t row = 0;
  while (row < lines.size() && !(lines[row].starts_with("|") && Cells(lines[row]) == header))
    row++;
  ASSERT_LT(row, lines.size()) << "no format table";

  std::map<std::string, Can> table;
  for (row += 2; row < lines.size() && lines[row].starts_with("|"); row++)
  {
    const std::vector<std::string> cells = Cells(lines[row]);
    ASSERT_EQ(cells.size(), 4u) << lines[row];
    const Can columns[] = {Can::ReadAndWrite, Can::Read, Can::Write};
    for (int k = 0; k < 3; k++)
      for (const std::string &tag : Tags(cells[k + 1]))
        EXPECT_TRUE(table.emplace(tag, columns[k]).second) << tag << " stands twice in the table";
  }

  const std::map<std::string, RegistryTag> registry = RegistryTags();
  std::ostringstream wrong;
  for (const auto &[tag, can] : table)
    if (!registry.contains(tag))
      wrong << tag << ": not in the registry\n";
  std::size_t stealth = 0;
  for (const auto &[tag, entry] : registry)
  {
    stealth += entry.stealth ? 1 : 0;
    const auto found = table.find(tag);
    if (entry.can == Can::Neither)
    {
      // Tags that neither read nor write are told of below the table.
      if (found != table.end())
        wrong << tag << ": in the table, but neither reads nor writes\n";
      else if (!std::regex_search(readme, std::regex("\\b" + tag + "\\b")))
        wrong << tag << ": neither reads nor writes, and the README never names it\n";
    }
    else if (found == table.end())
      wrong << tag << ": missing; belongs under " << Name(entry.can) << "\n";
    else if (found->second != entry.can)
      wrong << tag << ": under " << Name(found->second) << ", belongs under " << Name(entry.can)
            << "\n";
  }
  EXPECT_EQ(wrong.str(), "");

  // The counts the README gives.
  std::smatch match;
  ASSERT_TRUE(std::regex_search(readme, match, std::regex("the registry holds (\\d+) tags")));
  EXPECT_EQ(std::stoul(match[1]), registry.size());
  ASSERT_TRUE(std::regex_search(
      readme, match,
      std::regex("shows (\\d+) of the registry's (\\d+) tags:\\s+the (\\d+) stealth")));
  EXPECT_EQ(std::stoul(match[1]), registry.size() - stealth);
  EXPECT_EQ(std::stoul(match[2]), registry.size());
  EXPECT_EQ(std::stoul(match[3]), stealth);
}
// The operators and filters the README counts are the library's, the
// Undefined values left out.
TEST(Readme, CountsOfOperatorsAndFilters)
{
  const std::string readme = ReadText(TestSourceDir() + "/README.md");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(readme, match, std::regex("composites with (\\d+) operators")));
  EXPECT_EQ(std::stoul(match[1]), static_cast<unsigned long>(CopyBlackComposite));
  ASSERT_TRUE(std::regex_search(readme, match, std::regex("Resizes with (\\d+) filters")));
  EXPECT_EQ(std::stoul(match[1]), static_cast<unsigned long>(SincFilter));
}

// The README shows the consumer check's programs as they are, so its examples
// are compiled and run by ./build.sh test.
TEST(Readme, ExamplesAreTheConsumerPrograms)
{
  const std::string readme = ReadText(TestSourceDir() + "/README.md");
  for (const char *program : {"consumer.cpp", "procedural.cpp"})
  {
    SCOPED_TRACE(program);
    const std::string source = ReadText(TestSourceDir() + "/tests/consumer/" + program);
    ASSERT_FALSE(source.empty());
    std::string quoted;
    for (const std::string &line : Lines(source))
      quoted += line.empty() ? "\n" : "    " + line + "\n";
    EXPECT_NE(readme.find(quoted), std::string::npos)
        << "README.md does not quote tests/consumer/" << program << " (indented by four blanks)";
  }
}
} // namespace
} // namespace readme_test
