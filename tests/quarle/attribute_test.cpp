// Image attributes: append on an existing key, removal, lookups.
#include <gtest/gtest.h>

#include "quarle/quarle.h"

namespace
{
TEST(ImageAttributes, SetAppendsRemovesAndRefuses)
{
  Image *image = AllocateImage(nullptr);
  EXPECT_TRUE(SetImageAttribute(image, "comment", "a"));
  EXPECT_TRUE(SetImageAttribute(image, "Comment", "b"));
  EXPECT_TRUE(SetImageAttribute(image, "label", "x"));
  const ImageAttribute *comment = GetImageAttribute(image, "COMMENT");
  ASSERT_NE(comment, nullptr);
  EXPECT_STREQ(comment->key, "comment");
  EXPECT_STREQ(comment->value, "ab");
  EXPECT_EQ(GetImageAttribute(image, nullptr), comment);
  EXPECT_EQ(comment->next, GetImageAttribute(image, "label"));

  EXPECT_FALSE(SetImageAttribute(image, "comment", ""));
  EXPECT_STREQ(GetImageAttribute(image, "comment")->value, "ab");
  EXPECT_FALSE(SetImageAttribute(image, "", "v"));
  EXPECT_FALSE(SetImageAttribute(image, nullptr, "v"));
  EXPECT_FALSE(SetImageAttribute(image, "missing", nullptr));

  // Removing the head moves the head.
  EXPECT_TRUE(SetImageAttribute(image, "comment", nullptr));
  EXPECT_EQ(GetImageAttribute(image, "comment"), nullptr);
  const ImageAttribute *head = GetImageAttribute(image, nullptr);
  ASSERT_NE(head, nullptr);
  EXPECT_STREQ(head->key, "label");
  EXPECT_EQ(head->previous, nullptr);
  EXPECT_EQ(GetImageAttribute(image, "EXIF:Make"), nullptr);
  DestroyImageAttributes(image);
  EXPECT_EQ(GetImageAttribute(image, nullptr), nullptr);
  DestroyImage(image);
}

TEST(ImageAttributes, CloneCopiesInOrder)
{
  Image *source = AllocateImage(nullptr);
  Image *destination = AllocateImage(nullptr);
  SetImageAttribute(source, "one", "1");
  SetImageAttribute(source, "two", "2");
  SetImageAttribute(destination, "zero", "0");
  ASSERT_TRUE(CloneImageAttributes(destination, source));
  std::string keys;
  for (const ImageAttribute *p = GetImageAttribute(destination, nullptr); p != nullptr; p = p->next)
    keys += std::string(p->key) + "=" + p->value + ";";
  EXPECT_EQ(keys, "zero=0;one=1;two=2;");
  DestroyImage(source);
  DestroyImage(destination);
}
} // namespace
