// Magic signatures: the list read from "magic.qrl" (or the built-in table),
// target escape decoding, matching with move-to-front, and the listing.
#include "quarle/magic.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "quarle/configure.h"
#include "quarle/memory.h"
#include "quarle/record_registry.h"
#include "quarle/semaphore.h"
#include "quarle/utility.h"

namespace
{
// The table used when no "magic.qrl" is found. A non-printing byte of a
// target is written as a backslash and three octal digits; so is a digit
// that directly follows such a byte, which would otherwise extend the number.
constexpr char builtin_magic[] = R"QRL(<?xml version="1.0"?>
<magicmap>
  <magic name="AVI" offset="0" target="RIFF" />
  <magic name="8BIM" offset="0" target="8BIM" />
  <magic name="8BIMWTEXT" offset="0" target="8\000B\000I\000M\000#" />
  <magic name="8BIMTEXT" offset="0" target="8BIM#" />
  <magic name="BMP" offset="0" target="BA" />
  <magic name="BMP" offset="0" target="BM" />
  <magic name="BMP" offset="0" target="CI" />
  <magic name="BMP" offset="0" target="CP" />
  <magic name="BMP" offset="0" target="IC" />
  <magic name="BMP" offset="0" target="PI" />
  <magic name="CGM" offset="0" target="BEGMF" />
  <magic name="DCM" offset="128" target="DICM" />
  <magic name="DCX" offset="0" target="\261h\336:" />
  <magic name="DIB" offset="0" target="(\000" />
  <magic name="DOT" offset="0" target="digraph" />
  <magic name="EMF" offset="40" target=" EMF\000\000\001\000" />
  <magic name="EPT" offset="0" target="\305\320\323\306" />
  <magic name="FAX" offset="0" target="DFAX" />
  <magic name="FIG" offset="0" target="#FIG" />
  <magic name="FITS" offset="0" target="IT0" />
  <magic name="FITS" offset="0" target="SIMPLE" />
  <magic name="FPX" offset="0" target="\320\317\021\340" />
  <magic name="GIF" offset="0" target="GIF8" />
  <magic name="GPLT" offset="0" target="#!/usr/local/bin/gnuplot" />
  <magic name="HDF" offset="1" target="HDF" />
  <magic name="HPGL" offset="0" target="IN;" />
  <magic name="HPGL" offset="0" target="\033E\033" />
  <magic name="HTML" offset="1" target="HTML" />
  <magic name="HTML" offset="1" target="html" />
  <magic name="ILBM" offset="8" target="ILBM" />
  <magic name="IPTCWTEXT" offset="0" target="2\000#\000\060\000=\000\042\000&\000#\000\060\000;\000&\000#\000\062\000;\000\042\000" />
  <magic name="IPTCTEXT" offset="0" target="2#0=\042&#0;&#2;\042" />
  <magic name="IPTC" offset="0" target="\034\002" />
  <magic name="JNG" offset="0" target="\213JNG\015\012\032\012" />
  <magic name="JPEG" offset="0" target="\377\330\377" />
  <magic name="JPC" offset="0" target="\377O" />
  <magic name="JP2" offset="4" target="jP  \015" />
  <magic name="QIFF" offset="0" target="Id=Pictorvane" />
  <magic name="QIFF" offset="0" target="id=Pictorvane" />
  <magic name="MNG" offset="0" target="\212MNG\015\012\032\012" />
  <magic name="QPC" offset="0" target="id=QuarleCache" />
  <magic name="MPEG" offset="0" target="\000\000\001\263" />
  <magic name="QVG" offset="0" target="push graphic-context" />
  <magic name="PCD" offset="2048" target="PCD_" />
  <magic name="PCL" offset="0" target="\033E\033" />
  <magic name="PCX" offset="0" target="\012\002" />
  <magic name="PCX" offset="0" target="\012\005" />
  <magic name="PDB" offset="60" target="vIMGView" />
  <magic name="PDF" offset="0" target="%PDF-" />
  <magic name="PFA" offset="0" target="%!PS-AdobeFont-1.0" />
  <magic name="PFB" offset="6" target="%!PS-AdobeFont-1.0" />
  <magic name="PGX" offset="0" target="(G\020M&" />
  <magic name="PICT" offset="522" target="\000\021\002\377\014\000" />
  <magic name="PICT" offset="522" target="\021\001" />
  <magic name="PNG" offset="0" target="\211PNG\015\012\032\012" />
  <magic name="PNM" offset="0" target="P1" />
  <magic name="PNM" offset="0" target="P2" />
  <magic name="PNM" offset="0" target="P3" />
  <magic name="PNM" offset="0" target="P4" />
  <magic name="PNM" offset="0" target="P5" />
  <magic name="PNM" offset="0" target="P6" />
  <magic name="PNM" offset="0" target="P7" />
  <magic name="PS" offset="0" target="%!" />
  <magic name="PS" offset="0" target="\004%!" />
  <magic name="PS" offset="0" target="\305\320\323\306" />
  <magic name="PSD" offset="0" target="8BPS" />
  <magic name="PWP" offset="0" target="SFW95" />
  <magic name="RAD" offset="0" target="#?RADIANCE" />
  <magic name="RLE" offset="0" target="R\314" />
  <magic name="SCT" offset="0" target="CT" />
  <magic name="SFW" offset="0" target="SFW94" />
  <magic name="SGI" offset="0" target="\001\332" />
  <magic name="SUN" offset="0" target="Y\246j\225" />
  <magic name="SVG" offset="1" target="?XML" />
  <magic name="SVG" offset="1" target="?xml" />
  <magic name="TIFF" offset="0" target="MM\000*" />
  <magic name="TIFF" offset="0" target="II*\000" />
  <magic name="VICAR" offset="0" target="LBLSIZE" />
  <magic name="VICAR" offset="0" target="NJPL1I" />
  <magic name="VIFF" offset="0" target="\253\001" />
  <magic name="WMF" offset="0" target="\327\315\306\232" />
  <magic name="WMF" offset="0" target="\001\000\011\000" />
  <magic name="WPG" offset="0" target="\377WPC" />
  <magic name="XBM" offset="0" target="#define" />
  <magic name="XCF" offset="0" target="gimp xcf" />
  <magic name="XPM" offset="1" target="* XPM *" />
  <magic name="XWD" offset="4" target="\007\000\000" />
  <magic name="XWD" offset="5" target="\000\000\007" />
</magicmap>
)QRL";

// Any of the texts may still be null when its attribute was absent. The record goes back through
// delete because AppendMagicInfo makes it with new, while the texts go through ReleaseMemory; the
// two must not be mixed.
void FreeMagicInfo(MagicInfo *entry)
{
  ReleaseMemory(&entry->path);
  ReleaseMemory(&entry->name);
  ReleaseMemory(&entry->target);
  ReleaseMemory(&entry->magic);
  delete entry;
}

RecordRegistry<MagicInfo> magic_records(FreeMagicInfo);
// Must stay below magic_records: objects of one source file are initialised in the order they are
// defined, so the registry exists by the time its lock is handed over.
[[maybe_unused]] const bool magic_records_registered = RegisterLibraryRecord(magic_records.Lock());

MagicInfo *LastMagicInfo()
{
  return magic_records.Last();
}

// Decodes the escapes of a target: a backslash and a digit start an octal
// number (its low 8 bits form the byte), the C letters give their control
// characters, and any other escaped character stands for itself.
std::string DecodeTarget(const char *target)
{
  // A std::string carries its own size, which matters because zero bytes are ordinary content
  // here: \000\000\001\263 decodes to four bytes, the first two of them zero.
  std::string bytes;
  for (const char *p = target; *p != '\0'; p++)
  {
    if (*p != '\\')
    {
      bytes.push_back(*p);
      continue;
    }
    p++;
    // A backslash that ends the text has nothing to escape and adds no byte. Leaving here also
    // keeps the loop's p++ from stepping past the terminator.
    if (*p == '\0')
      break;
    if (*p >= '0' && *p <= '9')
    {
      unsigned int value = 0;
      // Takes as many octal digits as follow, not just three: \377 gives 3*64 + 7*8 + 7 = 255,
      // while \0601 is read as one number, 385, of which the low 8 bits, 0x81, are kept.
      while (*p >= '0' && *p <= '7')
        value = (value << 3) | static_cast<unsigned int>(*p++ - '0');
      bytes.push_back(static_cast<char>(value & 0xff));
      // "\8" and "\9" hold no octal digit: a zero byte, then the digit itself.
      p--;
      continue;
    }
    switch (*p)
    {
    case 'b':
      bytes.push_back('\b');
      break;
    case 'f':
      bytes.push_back('\f');
      break;
    case 'n':
      bytes.push_back('\n');
      break;
    case 'r':
      bytes.push_back('\r');
      break;
    case 't':
      bytes.push_back('\t');
      break;
    case 'v':
      bytes.push_back('\v');
      break;
    case 'a':
      bytes.push_back('\a');
      break;
    default:
      bytes.push_back(*p);
      break;
    }
  }
  return bytes;
}

// Stores one attribute in entry, replacing an earlier value of the same keyword; a keyword that is
// none of the four is ignored. The old text is freed before the new one is copied, so value must
// not point into the entry's own texts.
void SetMagicAttribute(MagicInfo *entry, const char *keyword, const char *value)
{
  if (LocaleCompare(keyword, "name") == 0)
  {
    ReleaseMemory(&entry->name);
    entry->name = AcquireString(value);
  }
  else if (LocaleCompare(keyword, "offset") == 0)
  {
    // Decimal; a value beyond 32 bits is clamped, and a negative offset never
    // matches.
    const long long offset = std::strtoll(value, nullptr, 10);
    // strtoll itself stops at the 64-bit limits, so even a longer number reaches the clamp with
    // the right sign: 3000000000 is stored as 2147483647. Text that does not start with a number
    // gives 0.
    entry->offset = static_cast<std::int32_t>(
        offset > INT32_MAX ? INT32_MAX : (offset < INT32_MIN ? INT32_MIN : offset));
  }
  else if (LocaleCompare(keyword, "target") == 0)
  {
    ReleaseMemory(&entry->target);
    ReleaseMemory(&entry->magic);
    entry->target = AcquireString(value);
    const std::string bytes = DecodeTarget(value);
    // The extra byte is left unset and is not counted in length. An empty target thus gets a block
    // but length 0, which MatchesHeader rejects.
    entry->magic = static_cast<unsigned char *>(AcquireMemory(bytes.size() + 1));
    if (entry->magic == nullptr)
      QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed",
                       "UnableToAllocateMagicInfo");
    std::memcpy(entry->magic, bytes.data(), bytes.size());
    entry->length = static_cast<std::uint32_t>(bytes.size());
  }
  else if (LocaleCompare(keyword, "stealth") == 0)
    entry->stealth = LocaleCompare(value, "True") == 0;
}

// Makes the entry of a magic element of the file at path, at the list's end.
MagicInfo *AppendMagicInfo(const char *path)
{
  // The braces zero the record: null texts that SetMagicAttribute and FreeMagicInfo can release,
  // offset 0 when the element gives none, and no magic bytes, so the entry matches nothing until a
  // target is set.
  MagicInfo *entry = new (std::nothrow) MagicInfo{};
  if (entry == nullptr)
    QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed",
                     "UnableToAllocateMagicInfo");
  entry->path = AcquireString(path);
  entry->signature = QuarleSignature;
  magic_records.Append(entry);
  return entry;
}

// True when the entry's bytes stand at its offset within the length bytes of
// header. An entry without bytes, or with a negative offset, matches nothing.
bool MatchesHeader(const MagicInfo *entry, const unsigned char *header, std::size_t length)
{
  // An offset below zero would make header + offset point before the buffer, and a zero length
  // would make memcmp report equality for any header.
  if (entry->magic == nullptr || entry->length == 0 || entry->offset < 0)
    return false;
  // Both terms are widened to 64 bits first, so the sum cannot wrap. For DCM, offset 128 and 4
  // bytes give an end of 132: a header of 131 bytes is turned down before anything is read.
  const std::uint64_t end =
      static_cast<std::uint64_t>(entry->offset) + static_cast<std::uint64_t>(entry->length);
  if (end > length)
    return false;
  return std::memcmp(header + entry->offset, entry->magic, entry->length) == 0;
}
} // namespace

bool ReadMagicConfigureFile(const char *path, unsigned long depth, ExceptionInfo *exception)
{
  // GetMagicInfo already holds this lock when it loads the list through here, so the lock has to
  // allow the same thread to take it again.
  SemaphoreLock lock(magic_records.Lock());
  const RecordReaderInfo<MagicInfo> registry = {
      path, builtin_magic, nullptr, "<magic", AppendMagicInfo, SetMagicAttribute, LastMagicInfo};
  (void)ReadRecordConfigureFile(registry, path, depth, exception);
  return magic_records.Head() != nullptr;
}

// The answer points into the shared list: the caller must not free it, nor use it after
// DestroyMagicInfo. In the built-in table EPT and a later PS entry have the same four bytes, and
// the walk in list order reports EPT.
const MagicInfo *GetMagicInfo(const unsigned char *header, std::size_t length,
                              ExceptionInfo *exception)
{
  SemaphoreLock lock(magic_records.Lock());
  magic_records.LoadWhenEmpty([exception]
                              { (void)ReadMagicConfigureFile("magic.qrl", 0, exception); });
  // Comes after the load, so a null header serves to start the list: ListMagicInfo takes the head
  // from here, and GetModuleInfo makes the call just for the loading.
  if (header == nullptr || length == 0)
    return magic_records.Head();
  for (MagicInfo *p = magic_records.Head(); p != nullptr; p = p->next)
  {
    if (!MatchesHeader(p, header, length))
      continue;
    // Recently matched signatures are tried first next time.
    magic_records.MoveToFront(p);
    // The walk must end here: the move has relinked p, so p->next no longer leads to the entries
    // still untried.
    return p;
  }
  return nullptr;
}

bool ListMagicInfo(std::FILE *file, ExceptionInfo *exception)
{
  if (file == nullptr)
    file = stdout;
  // Held for the whole walk, so that a match on another thread cannot move entries while they are
  // printed.
  SemaphoreLock lock(magic_records.Lock());
  const char *path = nullptr;
  for (const MagicInfo *p = GetMagicInfo(nullptr, 0, exception); p != nullptr; p = p->next)
  {
    // A heading starts whenever the path differs from that of the entry before. As matches move
    // entries to the front, a file's entries need not stay together, and its heading can then
    // appear more than once.
    if (p->previous == nullptr || path == nullptr || p->path == nullptr ||
        LocaleCompare(path, p->path) != 0)
    {
      if (p->previous != nullptr)
        std::fprintf(file, "\n");
      if (p->path != nullptr)
        std::fprintf(file, "Path: %.1024s\n\n", p->path);
      std::fprintf(file, "Name      Offset Target\n");
      std::fprintf(file, "-------------------------------------------------------------------"
                         "------------\n");
    }
    // Recorded before the stealth test, so a hidden entry still counts as the predecessor and the
    // next one from the same file gets no second heading.
    path = p->path;
    if (p->stealth)
      continue;
    const char *name = p->name != nullptr ? p->name : "";
    std::fprintf(file, "%.1024s", name);
    const std::size_t width = std::strlen(name);
    // Pads the name to ten columns: AVI gets 7 blanks. The test comes first because width is
    // unsigned and 10 - width would wrap for a longer name.
    if (width < 10)
      std::fprintf(file, "%*s", static_cast<int>(10 - width), "");
    std::fprintf(file, "%6ld ", static_cast<long>(p->offset));
    if (p->target != nullptr)
      std::fprintf(file, "%.1024s", p->target);
    std::fprintf(file, "\n");
  }
  std::fflush(file);
  return true;
}

void DestroyMagicInfo()
{
  magic_records.Destroy();
}
