// The option walk over an image list: every frame through the per-frame walk,
// then the options that work on the list as a whole, in argument order.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quarle/command.h"
#include "quarle/command_private.h"
#include "quarle/read_write.h"
#include "quarle/describe.h"
#include "quarle/fx.h"
#include "quarle/image_utility.h"
#include "quarle/list.h"
#include "quarle/module.h"
#include "quarle/monitor.h"
#include "quarle/quantize.h"
#include "quarle/token.h"
#include "quarle/transform.h"
#include "quarle/utility.h"

namespace
{
// What the list options work with.
struct ListState
{
  const ImageInfo *image_info;
  Image *list;        // the current list
  ImageListPtr saved; // the unprocessed input, kept for +write
  bool status = true;
};

struct ListCall
{
  bool plus;
  const char *argument;
};

using ListHandler = void (*)(ListState &state, const ListCall &call);

struct ListRow
{
  const char *name;
  unsigned char minus_arguments;
  unsigned char plus_arguments;
  ListHandler apply;
};

// The replace rule of the list options: a returned list takes the place of
// the current one; none leaves it (the operation has recorded why, and the
// call answers false).
void ReplaceList(ListState &state, Image *result)
{
  if (result == nullptr)
  {
    state.status = false;
    return;
  }
  DestroyImageList(state.list);
  state.list = result;
}

// -process: "name=arguments" runs the named process module on the list.
void Process(ListState &state, const char *text)
{
  const std::size_t length = std::strlen(text);
  std::vector<char> token(length + 1);
  TokenizerState tokenizer{};
  char breaker = '\0', quoted = '\0';
  int next = 0;
  if (Tokenizer(&tokenizer, 0, token.data(), token.size(), text, "", "=", "\"", '\0', &breaker,
                &next, &quoted) != 0)
    return;
  std::string arguments(text + next);
  char *argv[] = {arguments.data()};
  (void)ExecuteProcessModule(token.data(), &state.list, 1, argv);
}

void Write(ListState &state, const ListCall &call)
{
  ImageInfoPtr write_info(CloneImageInfo(state.image_info));
  if (!WriteImages(write_info.get(), state.list, call.argument, &state.list->exception))
    state.status = false;
  if (!call.plus || state.saved == nullptr)
    return;
  // The options after +write start again from the unprocessed input; a copy
  // of it serves each +write of the vector.
  Image *input = CloneImageList(state.saved.get(), &state.list->exception);
  if (input == nullptr)
  {
    state.status = false;
    return;
  }
  DestroyImageList(state.list);
  state.list = input;
}

#define LIST_OPTION(body)                                                                          \
  []([[maybe_unused]] ListState & s, [[maybe_unused]] const ListCall &c) body

const ListRow kListRows[] = {
    {"append", 0, 0,
     LIST_OPTION({ ReplaceList(s, AppendImageList(s.list, !c.plus, &s.list->exception)); })},
    {"average", 0, 0, LIST_OPTION({ ReplaceList(s, AverageImages(s.list, &s.list->exception)); })},
    {"coalesce", 0, 0,
     LIST_OPTION({ ReplaceList(s, CoalesceImageList(s.list, &s.list->exception)); })},
    {"deconstruct", 0, 0,
     LIST_OPTION({ ReplaceList(s, DeconstructImages(s.list, &s.list->exception)); })},
    {"flatten", 0, 0, LIST_OPTION({ ReplaceList(s, FlattenImages(s.list, &s.list->exception)); })},
    {"map", 1, 0, LIST_OPTION({
       // '-map' was applied to every frame by the per-frame walk.
       if (c.plus && !MapImages(s.list, nullptr, s.image_info->dither != 0))
         s.status = false;
     })},
    {"morph", 1, 1, LIST_OPTION({
       const long frames = detail::WordToLong(c.argument);
       if (frames < 0)
       {
         ThrowException(&s.list->exception, OptionError, "UnableToMorphImageSequence", c.argument);
         s.status = false;
         return;
       }
       ReplaceList(s,
                   MorphImageList(s.list, static_cast<unsigned long>(frames), &s.list->exception));
     })},
    {"mosaic", 0, 0, LIST_OPTION({ ReplaceList(s, MosaicImages(s.list, &s.list->exception)); })},
    {"process", 1, 1, LIST_OPTION({ Process(s, c.argument); })},
    {"write", 1, 1, LIST_OPTION({ Write(s, c); })},
};

#undef LIST_OPTION

const ListRow *FindListOption(const char *name)
{
  for (const ListRow &row : kListRows)
    if (row.name[0] == name[0] && LocaleCompare(row.name, name) == 0)
      return &row;
  return nullptr;
}

bool IsOptionWord(const char *word)
{
  return word != nullptr && (word[0] == '-' || word[0] == '+') && word[1] != '\0';
}
} // namespace

bool VarnateImages(const ImageInfo *image_info, int argc, const char *const *argv, Image **images)
{
  if (argc <= 0 || argv == nullptr || argv[0] == nullptr)
    return true;
  if (images == nullptr || *images == nullptr)
    return true;
  // A vector with a word too long is refused whole, before any frame or list
  // option (a -write above all) runs.
  if (!detail::CheckWordLengths(argc, argv, &GetFirstImageInList(*images)->exception))
    return false;
  ImageInfoPtr default_info;
  if (image_info == nullptr)
  {
    default_info.reset(CloneImageInfo(nullptr));
    image_info = default_info.get();
  }

  Image *input = GetFirstImageInList(*images);
  *images = nullptr;
  ListState state{image_info, nullptr, nullptr};
  bool scene = false;
  for (int i = 0; i < argc; i++)
  {
    const char *word = argv[i];
    if (!IsOptionWord(word))
      continue;
    if (LocaleCompare(word + 1, "scene") == 0)
      scene = true;
    if (LocaleCompare(word, "+write") == 0 && state.saved == nullptr)
      state.saved.reset(CloneImageList(input, &input->exception));
  }

  const unsigned long frames = GetImageListLength(input);
  for (unsigned long i = 0; i < frames; i++)
  {
    Image *frame = RemoveFirstImageFromList(&input);
    ProgressPause pause;
    const bool done = VarnateImage(image_info, argc, argv, &frame);
    pause.Resume();
    if (scene)
      frame->scene += i;
    if (image_info->verbose)
      DescribeImage(frame, stdout, false);
    AppendImageToList(&state.list, frame);
    state.status = state.status && done;
    if (!ReportProgress("Varnate/Image", static_cast<std::int64_t>(i), frames, &frame->exception))
      break;
  }
  // A stopped progress leaves frames that were never processed: they are not
  // part of the result.
  DestroyImageList(input);

  for (int i = 0; i < argc && state.list != nullptr; i++)
  {
    const char *word = argv[i];
    if (!IsOptionWord(word))
      continue;
    const ListRow *row = FindListOption(word + 1);
    if (row == nullptr)
      continue;
    const bool plus = word[0] == '+';
    const int count = plus ? row->plus_arguments : row->minus_arguments;
    if (count > 0 && (i + 1 >= argc || argv[i + 1] == nullptr))
    {
      ThrowException(&state.list->exception, OptionError, "MissingArgument", word);
      state.status = false;
      break;
    }
    const ListCall call{plus, count > 0 ? argv[i + 1] : nullptr};
    i += count;
    row->apply(state, call);
  }
  *images = GetFirstImageInList(state.list);
  return state.status;
}

namespace detail
{
std::vector<VarnateOptionInfo> GetVarnateOptions()
{
  std::vector<VarnateOptionInfo> options;
  for (std::span<const OptionRow> rows : {SettingRows(), OperationRows()})
    for (const OptionRow &row : rows)
      options.push_back({row.name, row.minus_arguments, row.plus_arguments, false});
  for (const ListRow &row : kListRows)
    options.push_back({row.name, row.minus_arguments, row.plus_arguments, true});
  return options;
}
} // namespace detail
