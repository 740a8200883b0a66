#include <gtest/gtest.h>

#include "win32.h"

namespace dubrik {
namespace {

TEST(Text, Utf8ToUtf16AndBack) {
    struct Case {
        std::string in;
        std::u16string wide;
        std::string back;
    } cases[] = {
        {"", u"", ""},
        {"Kayıt aç — ş ğ Ü", u"Kayıt aç — ş ğ Ü", "Kayıt aç — ş ğ Ü"},
        {"😀", u"\xD83D\xDE00", "😀"},
        {"a\xFF"
         "b",
         u"a\xFFFD"
         u"b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC3", u"\xFFFD", "\xEF\xBF\xBD"},
        {"\xE0\x80\x80", u"\xFFFD\xFFFD\xFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        auto w = u16(c.in);
        ASSERT_TRUE(w) << c.in;
        EXPECT_EQ(*w, c.wide) << c.in;
        EXPECT_EQ(w->c_str()[w->size()], u'\0');
        EXPECT_EQ(utf8(*w), c.back);
    }
}

TEST(Text, ANulByteGivesANullPointer) {
    EXPECT_FALSE(u16(std::string("a\0b", 3)));
    EXPECT_EQ(ptr(u16(std::string("\0", 1))), nullptr);
}

TEST(Text, Utf16StopsAtNulAndReplacesUnpairedSurrogates) {
    EXPECT_EQ(utf8(std::u16string(u"ab\0cd", 5)), "ab");
    EXPECT_EQ(utf8(u"\xD800x"), "\xEF\xBF\xBDx");
    EXPECT_EQ(utf8(u"\xDC00"), "\xEF\xBF\xBD");
}

TEST(Text, FilterListEndsInTwoNuls) {
    std::u16string expected = u"Dubrik kaydı (*.dubrik)";
    expected += u'\0';
    expected += u"*.dubrik";
    expected += u'\0';
    expected += u"Tüm dosyalar";
    expected += u'\0';
    expected += u"*.*";
    expected += u'\0';
    expected += u'\0';
    EXPECT_EQ(filterStr({"Dubrik kaydı (*.dubrik)", "*.dubrik", "Tüm dosyalar", "*.*"}), expected);
}

}  // namespace
}  // namespace dubrik
