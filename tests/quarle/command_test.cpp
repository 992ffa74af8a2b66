// The option walk over one image: one row per option word with the size and
// pixel signature it gives, the settings and their value words, the shared
// geometry scratch, the region, the closing steps, and hostile vectors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pixel_fixture.h"
#include "quarle/quarle.h"
#include "scoped_env.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace command_test
{
using ::ScratchFolder;

namespace
{
using fixture::Rgba;

// A 16 x 12 landscape picture: a red ramp across, a green ramp down and a
// blue pattern, so that mirrors, turns and filters all change its signature.
ImagePtr Picture(unsigned long columns = 16, unsigned long rows = 12)
{
  std::vector<PixelPacket> pixels;
  for (unsigned long y = 0; y < rows; y++)
    for (unsigned long x = 0; x < columns; x++)
      pixels.push_back(Rgba(static_cast<int>(x * 15 + 10), static_cast<int>(y * 20 + 5),
                            static_cast<int>(((x + y) * 37) & 0xff)));
  return fixture::MakeImage(columns, rows, pixels);
}

// Runs VarnateImage on the image held by the owner (which may be replaced, or
// become a list of tiles) and answers its result.
bool Varnate(ImageListPtr &image, const std::vector<const char *> &words,
             const ImageInfo *image_info = nullptr)
{
  Image *raw = image.release();
  const bool done = VarnateImage(image_info, static_cast<int>(words.size()), words.data(), &raw);
  image.reset(raw);
  return done;
}

ImageListPtr Apply(const std::vector<const char *> &words, bool *done = nullptr,
                   const ImageInfo *image_info = nullptr)
{
  ImageListPtr image(Picture().release());
  const bool result = Varnate(image, words, image_info);
  if (done != nullptr)
    *done = result;
  return image;
}

std::string Signature(Image *image)
{
  EXPECT_TRUE(SignatureImage(image));
  const ImageAttribute *attribute = GetImageAttribute(image, "signature");
  return attribute != nullptr ? attribute->value : "";
}

std::string Words(const std::vector<const char *> &words)
{
  std::string text;
  for (const char *word : words)
    text += std::string(text.empty() ? "" : " ") + word;
  return text;
}

std::string Reason(const Image *image)
{
  return image->exception.reason != nullptr ? image->exception.reason : "";
}

// Seeds the library's generator for the operations that draw random numbers
// and puts the default seed back afterwards.
struct SeededRandom
{
  SeededRandom() { SeedQuarleRandom(7); }
  ~SeededRandom() { SeedQuarleRandom(1); }
};

struct OperationRow
{
  std::vector<const char *> words;
  unsigned long columns, rows;
  const char *signature;
};

// Recorded once from the library's own operations on Picture() and checked by
// eye on written copies; a change here is a change of an operation.
const OperationRow kOperationRows[] = {
    {{"-black-threshold", "100"},
     16,
     12,
     "7d008ed4820556b237040afc1e857279415d640ae0490c55b9df4049faa09d76"},
    {{"-blur", "1"}, 16, 12, "84b5158b11da5ab39d1b47840917000ca7b9e1e43604311df86f5cc446383c8d"},
    {{"-border", "2"}, 20, 16, "53039621d71ce55c190b97c3416156a8865d231440b78f58ddbd3a298e830b97"},
    {{"-bordercolor", "red", "-border", "1x2"},
     18,
     16,
     "8e9c940c5645f534d1cb899fc559db3f0f241cdead387402e0174182611a4c25"},
    {{"-channel", "Red"},
     16,
     12,
     "aae831adb6397ca94df9670ec3e560c923d1fd8ca5caad8b97d7707dbdf4825b"},
    {{"-charcoal", "1"},
     16,
     12,
     "deb9ae9fe587d9da1105ec627752930be21a2dc022a12ad325595e80ac60c18a"},
    {{"-chop", "4x3"}, 12, 9, "22da411ea2a4b846316b96cf9385566eca1b1fddbd757a624a5e867afdb434e0"},
    {{"+clip"}, 16, 12, "61ca5420bbad9bf6c07aa702ec435884cd2e36360f86be3e287da5bb5cc70fef"},
    {{"-fill", "blue", "-colorize", "50"},
     16,
     12,
     "e20516bb1760a62baf8d336dc2bd6099e33d9bf79179207379a77f0fd66c31bc"},
    {{"-contrast"}, 16, 12, "fca5ebd12d76a1b55316f981f65213982a73913e1edf03bd7aae3a7f499b2475"},
    {{"+contrast"}, 16, 12, "ceb25347c82eddeb8afb944f15ccc2734604f800b629e56cdc624d83df39decc"},
    {{"-convolve", "0 0 0 0 1 0 0 0 0"},
     16,
     12,
     "61ca5420bbad9bf6c07aa702ec435884cd2e36360f86be3e287da5bb5cc70fef"},
    {{"-convolve", "-1,-1,-1,-1,8,-1,-1,-1,-1"},
     16,
     12,
     "b376575167cd4a7db6be5a6642d59151abeebb187b2d1e4f0ed88e5e051a8f88"},
    {{"-crop", "8x6+2+3"},
     8,
     6,
     "b24224ea997bb7e9abd552b7110ccba2c9db0758ce40d0266eaf9cdad5151099"},
    {{"-colors", "8", "-cycle", "3"},
     16,
     12,
     "93fcdaeec4968028bfd1c26f8a065577278e86a03993b4c991e9dbcfd5561755"},
    {{"-depth", "8"}, 16, 12, "61ca5420bbad9bf6c07aa702ec435884cd2e36360f86be3e287da5bb5cc70fef"},
    {{"-despeckle"}, 16, 12, "b1a87afd8ec40a0cbd90c4d9aac7b5682b7da3cd1eec047d1cf029cc67b8c905"},
    {{"-fill", "red", "-draw", "rectangle 2,2 9,7"},
     16,
     12,
     "4d025c79967c68d6595a126c7d8ef8edeafc2e6c340cd04499e24012aac95cea"},
    {{"-stroke", "yellow", "-strokewidth", "3", "-draw", "line 0,0 15,11"},
     16,
     12,
     "e9430b7351980bf122e7d75351d90c3b8e7311c21b81613689023871cd57a4ef"},
    {{"+antialias", "-stroke", "yellow", "-linewidth", "3", "-draw", "line 0,0 15,11"},
     16,
     12,
     "8e1881f572500dc1733a4b2b8ba298abdf1a1ea2f3e6919b1efae9c6be81f010"},
    {{"-affine", "1,0,0,1,4,2", "-fill", "red", "-draw", "rectangle 0,0 3,3"},
     16,
     12,
     "d0e41f3fbdfb840b9e267e4cef05461260a4f96478a6967e79e4cb1505a59dd6"},
    {{"-edge", "1"}, 16, 12, "b376575167cd4a7db6be5a6642d59151abeebb187b2d1e4f0ed88e5e051a8f88"},
    {{"-emboss", "1"}, 16, 12, "f7e189e69d373496ebbcafba99d2fc3637db8b967678cb6aa0f2e02a802c385e"},
    {{"-enhance"}, 16, 12, "a2c3ab4cae9b119a71df3bc1b752a1f1b5ae6df4ffd96dacf728f7a012ea63d0"},
    {{"-equalize"}, 16, 12, "e04e029b05aa4c1d297ca85c6d5d79df11cef4092f0b89f447419bc466075dc8"},
    {{"-flip"}, 16, 12, "95b66914856714e2909fedd1b6d17f43a1f9cb7c87e67f64c47662169960fa8c"},
    {{"-flop"}, 16, 12, "d3a994d99088872b4aa02d76301d25e1c95e4dc964bb2d5840c8fd74acc68b7e"},
    {{"-mattecolor", "gray", "-frame", "3x3+1+1"},
     22,
     18,
     "cacf4dae7f2e4c0d9367dbabc08b600554703d7dd674e2c53366e556fae57afa"},
    {{"-gamma", "1.8"}, 16, 12, "96fc0d8842406b3fb9cc242ab92f4ff4a959588075e365bd509a4477f004a5db"},
    {{"-gaussian", "1"},
     16,
     12,
     "6c201fba83eb0064bc6a3878a6769d6c78016cef8fbc947b24fce10273bc4e97"},
    {{"-geometry", "8x6"},
     8,
     6,
     "146ce16d71c1e484cbda442b8e9415ab44ae1b95727f38526dc59e8623ebd27f"},
    {{"-implode", "0.5"},
     16,
     12,
     "18f56f15381d58ee685da9c9a26ba559d1e4136fa1f570a34c216cc031fca4b8"},
    {{"-lat", "3x3+5"}, 16, 12, "71142becd767037599d49165d9b5fceba96df4fb3af94489d2a3a8dbb8373034"},
    {{"-level", "10,200"},
     16,
     12,
     "4a3ae2dd5473db7d1297a1f02d1230d91b8dd8ca6680d85e1eff8ba1ed19b4dc"},
    {{"-median", "1"}, 16, 12, "53d52cf6d3fc11656eee9bfaa36cc489f9a796d2b39e0546ca5becd1603606f0"},
    {{"-modulate", "120,80"},
     16,
     12,
     "8eecc3b3b04f84e44e5f4cf8f0a0c12887b402fa2d96358cbd3684e60c24b875"},
    {{"-negate"}, 16, 12, "9cb795af511e257a22a877d8a2cb37f36a8dd1dc3305ef65a312119890ba771f"},
    {{"+negate"}, 16, 12, "61ca5420bbad9bf6c07aa702ec435884cd2e36360f86be3e287da5bb5cc70fef"},
    {{"-noise", "1"}, 16, 12, "acbdc2d34ad6b3a3015b48b1b321247ecc36c384213ec5e776c14de63f0d7c86"},
    {{"+noise", "Impulse"},
     16,
     12,
     "1bfc198de4b4c794606eaff3af5c500e8409e5c46ffc3e40b3ac1c929082d502"},
    {{"-normalize"}, 16, 12, "2420c089fd697e6fdb9da78459a0e5d13813df96e3fb117eaf73cda3c2b53848"},
    {{"-fill", "red", "-opaque", "#0a0500"},
     16,
     12,
     "63909f28301907655c501553228d734cc9e64fd1fae2745011a6634f2924714b"},
    {{"-ordered-dither", "intensity", "2x2"},
     16,
     12,
     "49051790480797d92ba32ca745209710ed0f9a371eac8dc4d13bdd2807b25c2d"},
    {{"-paint", "1"}, 16, 12, "19ebf53902495d7bfd225479aaf4bc6b2cb4bf32216361d048eff0e58935ed22"},
    {{"-raise", "2x2"}, 16, 12, "8150d17b51698ae924f4c9d2df12593c666b3ca69fbefee5de6b2f52b4bb282c"},
    {{"+raise", "2x2"}, 16, 12, "e10dbcdb66e19965100fff05ffbceb4aaa92c7fd2f585e4b09038d398a8976cf"},
    {{"-random-threshold", "all", "20%/80%"},
     16,
     12,
     "548edf82799c4f57b9fbcb64efce990c23657b207f65a1d81f631c1dd4b67b92"},
    {{"-resample", "144"},
     32,
     24,
     "2a2ce4a136f469155e487bc034317f3b9e5837da0496e0e41c0e837acda37170"},
    {{"-resize", "8x6"}, 8, 6, "146ce16d71c1e484cbda442b8e9415ab44ae1b95727f38526dc59e8623ebd27f"},
    {{"-filter", "Point", "-resize", "32x24"},
     32,
     24,
     "661537fcd58760f13f52067085358f0d242924a8cfb2ad13a84ed39dd41db1c7"},
    {{"-roll", "+3+2"}, 16, 12, "f3e9111cd3210132310a42418d215cbbf486f6a35f1f3e36d46c7d9ec2cef15a"},
    {{"-rotate", "90"}, 12, 16, "2debfc90ae3e9a22a0031b57e571f91c3b6c2be22b4b278df835e49a0ff341de"},
    {{"-background", "blue", "-rotate", "30"},
     20,
     18,
     "ab91c97426524a17fe2f99b896ed8f6cbb831fc4f995fff9f9c45aed0c2b4b75"},
    {{"-sample", "8x6"}, 8, 6, "40f62aa9df4dde757dc2b2cb855df03bcce7c8bef488d398f0489dc279875b3e"},
    {{"-scale", "8x6"}, 8, 6, "c15b3bdb04b97e4c309672859913eff10499cb461cdb4e31de0c7a02db301584"},
    {{"-segment", "1"}, 16, 12, "6b07ce9e313d8656f5f4f223204aa291f2a88d8da469e9fa6e08e0edc499dd6c"},
    {{"-shade", "30x30"},
     16,
     12,
     "0c7258d95e08171abe1ae3a0aa8a2d7b82a291511295db7f95902a0798ca8a1c"},
    {{"+shade", "30x30"},
     16,
     12,
     "3e6e07377f28b6a5f82edd6f4ed820bcb7a52efd0bf70ea75b7dd31f24d67157"},
    {{"-sharpen", "1"}, 16, 12, "5b7b69dfb9b9e41336f596d3e4ea0689c968a6fda7bcb19e4fd69c24c3687f32"},
    {{"-shave", "2x1"}, 12, 10, "4397261a33bd9b47d93e7fbe311c55972b767c6fb736e21d0080d9da0e6530ca"},
    {{"-shear", "10"}, 17, 15, "5863e09fdb3e4a05b2cd63a4d1665d9eae556e0f2936de7e49600ecb46ec719d"},
    {{"-solarize", "50%"},
     16,
     12,
     "04f0dea9e449dfaa055b4ecf04c7151959879918c6da88c3ef881219747fd9af"},
    {{"-spread", "1"}, 16, 12, "93a7d6c9a2e06d280a14af573062ba75536bfdc9dcf739d21204c43f3c1da4c1"},
    {{"-swirl", "90"}, 16, 12, "ac20f880c2290113a23f589ed47a9aa64304f7e6eb493f60ed21d9475e57d594"},
    {{"-threshold", "128"},
     16,
     12,
     "530d52f70a5f47fca94686fa12c17a430422c336f8d819f27c1f9df86e40084f"},
    {{"-thumbnail", "8x6"},
     8,
     6,
     "acdba5b0073356f765c2867b4bdfb48683a260995f528cfc062d91c103560b92"},
    {{"-affine", "2,0,0,2,0,0", "-transform"},
     32,
     24,
     "661537fcd58760f13f52067085358f0d242924a8cfb2ad13a84ed39dd41db1c7"},
    {{"-transparent", "#0a0500"},
     16,
     12,
     "c552262df2dd901d2686de50404080332d6aebd674c27f65c0faa89d13a5f7f2"},
    {{"-bordercolor", "white", "-border", "3", "-trim"},
     16,
     12,
     "61ca5420bbad9bf6c07aa702ec435884cd2e36360f86be3e287da5bb5cc70fef"},
    {{"-type", "Grayscale"},
     16,
     12,
     "d63b30b269a29283ec0c492bc269d5efc690a6f5e3f41eb5023e6812fa830c58"},
    {{"-unsharp", "1"}, 16, 12, "1e8be6cb3bf226abe204933d19562b7d84018b9c456af656d652a9e3611a297a"},
    {{"-wave", "2x8"}, 16, 16, "1300c4fcc15b7e9a6b53d6a4ea60bce7b10bb8d71701a24973a3b92284657849"},
    {{"-white-threshold", "200"},
     16,
     12,
     "18bb4b75758cb2643987e477e75bbd34e15f4a4db32e93a780279985e5f3ee7d"},
    {{"-matte", "-region", "4x4+2+2", "-negate"},
     16,
     12,
     "86eb1e7282cbdc780a3556f8e5cdd21bab78400592edb3757d70d63367ce9555"},
    {{"-colors", "4"}, 16, 12, "08ea44958f3fefcfa91b1fd99d9132de0d44ba73746741bf853507741b5cf889"},
    {{"-monochrome"}, 16, 12, "7cefad9fdbe68a15e8b666559d2cd91d101ab18c9995d895f75b311acfad59ba"},
    {{"-colorspace", "gray"},
     16,
     12,
     "d63b30b269a29283ec0c492bc269d5efc690a6f5e3f41eb5023e6812fa830c58"},
    {{"-colorspace", "yuv", "-colors", "6"},
     16,
     12,
     "4096779b8568fdadd09441b6d72c487a964338bed18300f78c69224c85776519"},
    {{"-treedepth", "2", "-colors", "6"},
     16,
     12,
     "66b4503fd48be4b4d8833f764399844a37f4f6d96a674b220fedb58ff56a8461"},
    {{"+dither", "-colors", "6"},
     16,
     12,
     "f2285f85f3bdfb4f3022ff37295924da8222bdd440d4add70306715b8ff184a1"},
};

TEST(VarnateImage, EveryOperationRowGivesItsRecordedImage)
{
  for (const OperationRow &row : kOperationRows)
  {
    SeededRandom seeded;
    bool done = false;
    ImageListPtr image = Apply(row.words, &done);
    const std::string words = Words(row.words);
    EXPECT_TRUE(done) << words << ": " << Reason(image.get());
    EXPECT_EQ(image->columns, row.columns) << words;
    EXPECT_EQ(image->rows, row.rows) << words;
    const std::string signature = Signature(image.get());
    EXPECT_EQ(signature, row.signature)
        << words << " -> " << image->columns << "x" << image->rows << " \"" << signature << "\"";
  }
}
} // namespace

namespace
{
// Settings that land in the image: the option words and the field they set.
struct SettingRow
{
  std::vector<const char *> words;
  double (*probe)(const Image *image);
  double expected;
};

const SettingRow kSettingRows[] = {
    {{"-background", "#102030"},
     [](const Image *i) -> double { return i->background_color.green; },
     0x20},
    {{"-bordercolor", "#102030"},
     [](const Image *i) -> double { return i->border_color.blue; },
     0x30},
    {{"-mattecolor", "#102030"}, [](const Image *i) -> double { return i->matte_color.red; }, 0x10},
    {{"-blue-primary", "0.15x0.06"},
     [](const Image *i) { return i->chromaticity.blue_primary.y; },
     0.06},
    {{"-green-primary", "0.3"},
     [](const Image *i) { return i->chromaticity.green_primary.y; },
     0.3},
    {{"-red-primary", "0.64,0.33", "+red-primary"},
     [](const Image *i) { return i->chromaticity.red_primary.x; },
     0.0},
    {{"-white-point", "0.3127x0.329"},
     [](const Image *i) { return i->chromaticity.white_point.x; },
     0.3127},
    {{"-compose", "CopyBlack"}, [](const Image *i) -> double { return i->compose; }, 35},
    {{"-compose", "Foo"}, [](const Image *i) -> double { return i->compose; }, OverComposite},
    {{"-compress", "zip"}, [](const Image *i) -> double { return i->compression; }, 9},
    {{"-compress", "Foo"}, [](const Image *i) -> double { return i->compression; }, 0},
    {{"-compress", "RLE", "+compress"}, [](const Image *i) -> double { return i->compression; }, 0},
    {{"-delay", "10"}, [](const Image *i) -> double { return i->delay; }, 10},
    {{"-delay", "10", "-delay", "20-30"}, [](const Image *i) -> double { return i->delay; }, 20},
    {{"-delay", "50", "-delay", "20-30"}, [](const Image *i) -> double { return i->delay; }, 30},
    {{"-delay", "-5"}, [](const Image *i) -> double { return i->delay; }, 0},
    {{"-delay", "10", "+delay"}, [](const Image *i) -> double { return i->delay; }, 0},
    {{"-density", "144x96"}, [](const Image *i) { return i->y_resolution; }, 96},
    {{"-density", "150"}, [](const Image *i) { return i->y_resolution; }, 150},
    {{"-dispose", "Background"}, [](const Image *i) -> double { return i->dispose; }, 2},
    {{"-dispose", "3"}, [](const Image *i) -> double { return i->dispose; }, 3},
    {{"-dispose", "foo"}, [](const Image *i) -> double { return i->dispose; }, 0},
    {{"-dispose", "none", "+dispose"}, [](const Image *i) -> double { return i->dispose; }, 0},
    {{"-filter", "Foo"}, [](const Image *i) -> double { return i->filter; }, LanczosFilter},
    {{"-filter", "Point", "+filter"}, [](const Image *i) -> double { return i->filter; }, 13},
    {{"-filter", "catrom"}, [](const Image *i) -> double { return i->filter; }, CatromFilter},
    {{"-fuzz", "10%"}, [](const Image *i) { return i->fuzz; }, 25.5},
    {{"-fuzz", "3"}, [](const Image *i) { return i->fuzz; }, 3},
    {{"+gamma", "2.2"}, [](const Image *i) { return i->gamma; }, 2.2},
    {{"-gravity", "SouthEast"}, [](const Image *i) -> double { return i->gravity; }, 9},
    {{"-gravity", "East", "+gravity"}, [](const Image *i) -> double { return i->gravity; }, 0},
    {{"-intent", "Perceptual"}, [](const Image *i) -> double { return i->rendering_intent; }, 2},
    {{"-loop", "3"}, [](const Image *i) -> double { return i->iterations; }, 3},
    {{"-matte"}, [](const Image *i) -> double { return i->matte; }, 1},
    {{"-matte", "+matte"}, [](const Image *i) -> double { return i->matte; }, 0},
    {{"-page", "A4"}, [](const Image *i) -> double { return i->page.height; }, 842},
    {{"-page", "30x20+4-2"}, [](const Image *i) -> double { return i->page.y; }, -2},
    {{"-page", "30x20+4+2", "+page"}, [](const Image *i) -> double { return i->page.width; }, 0},
    {{"-scene", "42"}, [](const Image *i) -> double { return i->scene; }, 42},
    {{"-units", "PixelsPerCentimeter"}, [](const Image *i) -> double { return i->units; }, 2},
    {{"-units", "PixelsPerInch", "+units"}, [](const Image *i) -> double { return i->units; }, 0},
    {{"-virtual-pixel", "Mirror"},
     [](const Image *i) -> double { return GetImageVirtualPixelMethod(i); },
     MirrorVirtualPixelMethod},
    {{"+colorspace", "yuv"}, [](const Image *i) -> double { return i->colorspace; }, YUVColorspace},
    {{"-colorspace", "yuv"}, [](const Image *i) -> double { return i->colorspace; }, RGBColorspace},
    {{"-colorspace", "cmyk"},
     [](const Image *i) -> double { return i->colorspace; },
     CMYKColorspace},
    {{"+colorspace", "cmyk"},
     [](const Image *i) -> double { return i->colorspace; },
     CMYKColorspace},
    {{"-gamma", "1", "+gamma", "1.5"}, [](const Image *i) { return i->gamma; }, 1.5},
};

TEST(VarnateImage, SettingsReachTheImage)
{
  for (const SettingRow &row : kSettingRows)
  {
    bool done = false;
    ImageListPtr image = Apply(row.words, &done);
    EXPECT_TRUE(done) << Words(row.words) << ": " << Reason(image.get());
    EXPECT_DOUBLE_EQ(row.probe(image.get()), row.expected) << Words(row.words);
  }
}

// Settings of the private options, drawing and colour-reduction records: each
// consumes its argument (here an option word, which therefore does not run)
// and leaves the pixels as they were.
TEST(VarnateImage, PrivateSettingsConsumeTheirArgument)
{
  const std::string unchanged = Signature(Picture().get());
  const char *const settings[] = {"-box",       "-undercolor",      "-encoding",  "-font",
                                  "-pointsize", "-display",         "-quality",   "-endian",
                                  "-interlace", "-sampling_factor", "-treedepth", "-fill",
                                  "-pen",       "-stroke",          "-linewidth", "-strokewidth",
                                  "-sans",      "-label",           "-comment",   "-scene",
                                  "-loop",      "-colorspace",      "-compose",   "-fuzz"};
  for (const char *setting : settings)
  {
    ImageListPtr image = Apply({setting, "-negate"});
    EXPECT_EQ(Signature(image.get()), unchanged) << setting;
  }
  // The hyphenated spelling is a front-end word: the walk skips it, and the
  // word after it is an option again.
  ImageListPtr negated = Apply({"-sampling-factor", "-negate"});
  EXPECT_NE(Signature(negated.get()), unchanged);
}

TEST(VarnateImage, EmptyVectorDoesNothing)
{
  ImageListPtr image(Picture().release());
  Image *before = image.get();
  EXPECT_TRUE(VarnateImage(nullptr, 0, nullptr, &before));
  EXPECT_EQ(before, image.get());
  EXPECT_EQ(image->exception.severity, UndefinedException);
}

TEST(VarnateImage, SkipsWordsThatAreNoOptions)
{
  const std::string negated = Signature(Apply({"-negate"}).get());
  // A program name, file names, lone signs and unknown names are skipped.
  ImageListPtr image = Apply({"convert", "in.png", "-", "+", "-nonesuch", "-negate", "out.png"});
  EXPECT_EQ(Signature(image.get()), negated);
  EXPECT_EQ(image->exception.severity, UndefinedException);
}

TEST(VarnateImage, OnlyTheFirstLetterIsCaseSensitive)
{
  const std::string unchanged = Signature(Picture().get());
  const std::string blurred = Signature(Apply({"-blur", "3"}).get());
  EXPECT_EQ(Signature(Apply({"-Blur", "3"}).get()), unchanged);
  EXPECT_EQ(Signature(Apply({"-BLUR", "3"}).get()), unchanged);
  EXPECT_EQ(Signature(Apply({"-bLUR", "3"}).get()), blurred);
  EXPECT_NE(blurred, unchanged);
}

TEST(VarnateImage, OptionLengthLimit)
{
  const std::string longest(1025, 'x');
  bool done = false;
  ImageListPtr image = Apply({"-label", longest.c_str()}, &done);
  EXPECT_TRUE(done);
  const ImageAttribute *label = GetImageAttribute(image.get(), "label");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(std::strlen(label->value), 1025u);

  // One character more refuses the whole vector: not even the option before
  // the long word runs.
  const std::string overlong(1026, 'x');
  image = Apply({"-negate", "-label", overlong.c_str()}, &done);
  EXPECT_FALSE(done);
  EXPECT_EQ(image->exception.severity, OptionError);
  EXPECT_EQ(Reason(image.get()), "OptionLengthExceedsLimit");
  EXPECT_EQ(GetImageAttribute(image.get(), "label"), nullptr);
  EXPECT_EQ(Signature(image.get()), Signature(Picture().get()));
}

TEST(VarnateImage, CommentAndLabelSignForms)
{
  ImageListPtr image = Apply({"-comment", "first", "-comment", "second 100%%"});
  ASSERT_NE(GetImageAttribute(image.get(), "comment"), nullptr);
  EXPECT_STREQ(GetImageAttribute(image.get(), "comment")->value, "second 100%");
  // +comment deletes and takes no word: -negate after it runs.
  image = Apply({"-comment", "x", "+comment", "-negate", "+label"});
  EXPECT_EQ(GetImageAttribute(image.get(), "comment"), nullptr);
  EXPECT_EQ(Signature(image.get()), Signature(Apply({"-negate"}).get()));
}

TEST(VarnateImage, GeometryScratchCarriesOver)
{
  // The lat height left out is the 2 the blur left in the scratch.
  const std::string carried = Signature(Apply({"-blur", "0x2", "-lat", "10"}).get());
  EXPECT_EQ(carried, Signature(Apply({"-blur", "0x2", "-lat", "10x2"}).get()));
  EXPECT_NE(carried, Signature(Apply({"-blur", "0x2", "-lat", "10x5"}).get()));
  // "sigma 1.0 when absent" is written into the scratch as well.
  EXPECT_EQ(Signature(Apply({"-blur", "0x3", "-sharpen", "1", "-lat", "4"}).get()),
            Signature(Apply({"-blur", "0x3", "-sharpen", "1", "-lat", "4x1"}).get()));
}

TEST(VarnateImage, ParametersOfTheOperations)
{
  ScopedException exception;
  const auto same = [&](const std::vector<const char *> &words, Image *expected)
  {
    ASSERT_NE(expected, nullptr) << Words(words);
    ImagePtr owner(expected);
    EXPECT_EQ(Signature(Apply(words).get()), Signature(expected)) << Words(words);
  };
  ImagePtr picture = Picture();
  same({"-unsharp", "2"}, UnsharpMaskImage(picture.get(), 2, 1, 1, 0.05, exception.get()));
  same({"-unsharp", "2x3+0.5+0.1"},
       UnsharpMaskImage(picture.get(), 2, 3, 0.5, 0.1, exception.get()));
  same({"-shade", "30"}, ShadeImage(picture.get(), true, 30, 0, exception.get()));
  same({"-shear", "10"}, ShearImage(picture.get(), 10, 10, exception.get()));
  same({"-lat", "5x5+10%"}, AdaptiveThresholdImage(picture.get(), 5, 5, 25, exception.get()));
  same({"-emboss", "1"}, EmbossImage(picture.get(), 1, 1, exception.get()));
  const FrameInfo frame{22, 18, 3, 3, 1, 1};
  same({"-frame", "3x3+1+1"}, FrameImage(picture.get(), &frame, exception.get()));
  EXPECT_EQ(exception.get()->severity, UndefinedException) << exception.reason();
}

TEST(VarnateImage, FrameGeometry)
{
  ImageListPtr image(Picture(100, 50).release());
  ASSERT_TRUE(Varnate(image, {"-frame", "10x10+3+3"})) << Reason(image.get());
  EXPECT_EQ(image->columns, 120u);
  EXPECT_EQ(image->rows, 70u);
  // A frame too large for the frame record is refused, not wrapped.
  image.reset(Picture().release());
  EXPECT_FALSE(Varnate(image, {"-frame", "4000000000x4000000000"}));
  EXPECT_EQ(image->columns, 16u);
}

TEST(VarnateImage, ResampleUsesTheResolution)
{
  ImageListPtr image(Picture(100, 50).release());
  image->x_resolution = 72;
  image->y_resolution = 72;
  ASSERT_TRUE(Varnate(image, {"-resample", "144"}));
  EXPECT_EQ(image->columns, 200u);
  EXPECT_EQ(image->rows, 100u);
  EXPECT_EQ(image->x_resolution, 144);
  EXPECT_EQ(image->y_resolution, 144);
  // No resolution counts as 72.
  image.reset(Picture(100, 50).release());
  ASSERT_TRUE(Varnate(image, {"-resample", "144x36"}));
  EXPECT_EQ(image->columns, 200u);
  EXPECT_EQ(image->rows, 25u);
}

TEST(VarnateImage, SizeOptionsAtTheOwnSizeDoNothing)
{
  for (const char *option : {"-geometry", "-resize", "-sample", "-scale", "-thumbnail"})
  {
    ImageListPtr image(Picture().release());
    const Image *before = image.get();
    EXPECT_TRUE(Varnate(image, {option, "16x12"}));
    EXPECT_EQ(image.get(), before) << option;
  }
}

TEST(VarnateImage, RotateConditions)
{
  // "90>" turns only a landscape image, "90<" only a portrait one.
  ImageListPtr portrait(Picture(12, 16).release());
  const Image *before = portrait.get();
  EXPECT_TRUE(Varnate(portrait, {"-rotate", "90>"}));
  EXPECT_EQ(portrait.get(), before);
  ImageListPtr landscape(Picture().release());
  before = landscape.get();
  EXPECT_TRUE(Varnate(landscape, {"-rotate", "90<"}));
  EXPECT_EQ(landscape.get(), before);
  EXPECT_TRUE(Varnate(landscape, {"-rotate", "90>"}));
  EXPECT_EQ(landscape->columns, 12u);
  EXPECT_EQ(landscape->rows, 16u);
  EXPECT_TRUE(Varnate(landscape, {"-rotate", "-90<"}));
  EXPECT_EQ(landscape->columns, 16u);
  EXPECT_EQ(Signature(landscape.get()), Signature(Picture().get()));
}

TEST(VarnateImage, ConvolveTakesOnlyAnOddSquareOfValues)
{
  const std::string unchanged = Signature(Picture().get());
  EXPECT_EQ(Signature(Apply({"-convolve", "0,0,0,0,1,0,0,0,0"}).get()), unchanged);
  EXPECT_EQ(Signature(Apply({"-convolve", "1"}).get()), unchanged);
  for (const char *kernel : {"", "0 0 0 0 1 0 0 0", "1 1 1 1", "1 2 3 4 5 6 7 8 9 10", ","})
  {
    bool done = true;
    ImageListPtr image = Apply({"-convolve", kernel}, &done);
    EXPECT_FALSE(done) << kernel;
    EXPECT_EQ(image->exception.severity, OptionError) << kernel;
    EXPECT_EQ(Signature(image.get()), unchanged) << kernel;
  }
}

TEST(VarnateImage, RegionIsCompositedBack)
{
  const std::vector<PixelPacket> source = fixture::ReadPixels(Picture().get());
  for (bool matte : {false, true})
  {
    ImageListPtr image(Picture().release());
    image->matte = matte ? 1 : 0;
    ASSERT_TRUE(Varnate(image, {"-region", "4x3+5+6", "-negate"}));
    ASSERT_EQ(image->columns, 16u);
    const std::vector<PixelPacket> pixels = fixture::ReadPixels(image.get());
    for (long y = 0; y < 12; y++)
      for (long x = 0; x < 16; x++)
      {
        const PixelPacket &p = source[y * 16 + x];
        const bool inside = x >= 5 && x < 9 && y >= 6 && y < 9;
        const PixelPacket expected = inside ? Rgba(255 - p.red, 255 - p.green, 255 - p.blue, 0) : p;
        ASSERT_EQ(pixels[y * 16 + x], expected) << x << "," << y << " matte " << matte;
      }
  }
  // +region ends it: the blur works on the whole image again.
  EXPECT_EQ(Signature(Apply({"-region", "4x4", "+region", "-blur", "1"}).get()),
            Signature(Apply({"-blur", "1"}).get()));
  // Errors recorded while a region is in force stay with the image.
  bool done = true;
  ImageListPtr image = Apply({"-region", "4x4", "-convolve", "1 2"}, &done);
  EXPECT_FALSE(done);
  EXPECT_EQ(image->columns, 16u);
  EXPECT_EQ(Reason(image.get()), "UnableToConvolveImage");
}

TEST(VarnateImage, ClosingColourReduction)
{
  // A palette image of at most 12 colours: -colors 16 only compacts it.
  ImageListPtr image = Apply({"-colors", "12"});
  ASSERT_EQ(image->storage_class, PseudoClass);
  ASSERT_LE(image->colors, 12u);
  const std::string palette = Signature(image.get());
  const unsigned long colors = image->colors;
  ASSERT_TRUE(Varnate(image, {"-colors", "16"}));
  EXPECT_EQ(image->colors, colors);
  EXPECT_EQ(Signature(image.get()), palette);

  // A DirectClass image is quantized.
  image = Apply({"-colors", "16"});
  EXPECT_EQ(image->storage_class, PseudoClass);
  EXPECT_LE(image->colors, 16u);

  // The caller's monochrome flag reduces to two grays, unless the image is
  // already monochrome.
  ImageInfoPtr info(CloneImageInfo(nullptr));
  info->monochrome = 1;
  image = Apply({"-label", "x"}, nullptr, info.get());
  EXPECT_LE(image->colors, 2u);
  EXPECT_TRUE(IsGrayImage(image.get(), &image->exception));
  ImageListPtr mono(fixture::MakeImage(2, 1, {Rgba(0, 0, 0), Rgba(255, 255, 255)}).release());
  ASSERT_TRUE(Varnate(mono, {"-label", "x"}, info.get()));
  EXPECT_EQ(mono->storage_class, DirectClass);

  // +map changes nothing in this walk.
  EXPECT_EQ(Signature(Apply({"+map"}).get()), Signature(Picture().get()));
}

// Writes an image for an option to read and answers its name.
std::string WriteFixture(const ScratchFolder &folder, const char *name, ImagePtr image)
{
  const std::string path = "qiff:" + folder / name;
  CopyFixedText(image->filename, path);
  ImageInfoPtr info(CloneImageInfo(nullptr));
  EXPECT_TRUE(WriteImage(info.get(), image.get())) << Reason(image.get());
  return path;
}

TEST(VarnateImage, FilesReadByOptions)
{
  ScratchFolder folder;
  const std::string two = WriteFixture(
      folder, "two.qiff", fixture::MakeImage(2, 1, {Rgba(200, 30, 30), Rgba(20, 20, 120)}));
  const std::string gray = WriteFixture(
      folder, "gray.qiff", fixture::MakeImage(16, 12, std::vector(192, Rgba(64, 64, 64))));
  const std::string red =
      WriteFixture(folder, "red.qiff", fixture::MakeImage(4, 4, std::vector(16, Rgba(255, 0, 0))));

  // -map: the colours of the reference image only.
  bool done = false;
  ImageListPtr image = Apply({"+dither", "-map", two.c_str()}, &done);
  ASSERT_TRUE(done) << Reason(image.get());
  EXPECT_LE(GetNumberColors(image.get(), nullptr, &image->exception), 2u);

  // -mask: a gray image without matte becomes a clip mask whose opacity is
  // its gray level.
  image = Apply({"-mask", gray.c_str()}, &done);
  ASSERT_TRUE(done) << Reason(image.get());
  ASSERT_NE(image->clip_mask, nullptr);
  EXPECT_EQ(fixture::ReadPixels(image->clip_mask)[7], Rgba(64, 64, 64, 64));
  ASSERT_TRUE(Varnate(image, {"+mask"}));
  EXPECT_EQ(image->clip_mask, nullptr);

  // -tile: the pattern that fills drawn shapes.
  const std::string tiled =
      Signature(Apply({"-tile", red.c_str(), "-draw", "rectangle 0,0 7,7"}, &done).get());
  EXPECT_TRUE(done);
  EXPECT_EQ(tiled, Signature(Apply({"-fill", "red", "-draw", "rectangle 0,0 7,7"}).get()));

  // A read keeps what earlier options recorded; a read that fails records why.
  image = Apply({"-convolve", "1 2", "-map", two.c_str()}, &done);
  EXPECT_FALSE(done);
  EXPECT_EQ(Reason(image.get()), "UnableToConvolveImage");
  image = Apply({"-map", "nonesuch-file.ppm"}, &done);
  EXPECT_FALSE(done);
  EXPECT_EQ(image->exception.severity, FileOpenError);
  image = Apply({"-tile", "nonesuch-file.ppm"}, &done);
  EXPECT_FALSE(done);
}

TEST(VarnateImage, Profiles)
{
  ScratchFolder folder;
  const std::string iptc("\x1c\x02\x00\x00\x02\x00\x02", 7);
  const std::string path = "8BIM:" + folder.Write("only.iptc", iptc);
  ImageListPtr image(Picture().release());
  ASSERT_TRUE(Varnate(image, {"-profile", path.c_str()})) << Reason(image.get());
  EXPECT_EQ(image->iptc_profile.length, iptc.size());
  EXPECT_EQ(image->color_profile.length, 0u);
  EXPECT_EQ(image->generic_profiles, 0u);

  unsigned char fake[4] = {1, 2, 3, 4};
  ASSERT_TRUE(ProfileImage(image.get(), "ICM", fake, sizeof(fake), true));
  ASSERT_TRUE(Varnate(image, {"+profile", "ICM"}));
  EXPECT_EQ(image->color_profile.length, 0u);
  EXPECT_EQ(image->iptc_profile.length, iptc.size());
}

TEST(VarnateImage, CropIntoTilesKeepsEveryTile)
{
  ImageListPtr image(Picture().release());
  ASSERT_TRUE(Varnate(image, {"-crop", "8x6", "-negate", "-crop", "4x6+0+0"}));
  ASSERT_EQ(GetImageListLength(image.get()), 4u);
  EXPECT_EQ(image->columns, 4u);
  EXPECT_EQ(GetImageFromList(image.get(), 1)->columns, 8u);
}

TEST(VarnateImage, MissingArgumentStopsTheWalk)
{
  for (const detail::VarnateOptionInfo &option : detail::GetVarnateOptions())
  {
    if (option.list)
      continue;
    for (const bool plus : {false, true})
    {
      const unsigned int count = plus ? option.plus_arguments : option.minus_arguments;
      if (count == 0)
        continue;
      const std::string word = std::string(plus ? "+" : "-") + option.name;
      // Every shorter vector: no argument, and for the two-word options one.
      for (unsigned int given = 0; given < count; given++)
      {
        std::vector<const char *> words{"-negate", word.c_str()};
        if (given == 1)
          words.push_back("all");
        bool done = true;
        ImageListPtr image = Apply(words, &done);
        EXPECT_FALSE(done) << Words(words);
        EXPECT_EQ(image->exception.severity, OptionError) << Words(words);
        EXPECT_EQ(Reason(image.get()), "MissingArgument") << Words(words);
        EXPECT_STREQ(image->exception.description, word.c_str());
      }
    }
  }
  // A null word in the argument's place counts as missing.
  const char *words[] = {"-blur", nullptr};
  ImageListPtr image(Picture().release());
  Image *raw = image.release();
  EXPECT_FALSE(VarnateImage(nullptr, 2, words, &raw));
  image.reset(raw);
  EXPECT_EQ(Reason(image.get()), "MissingArgument");
}
} // namespace
} // namespace command_test
