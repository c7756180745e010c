// The instructions window: how a page is cut into lines, the language of
// the pages, the pictures and tags at a known level, and the theme swapping
// only the wordmark.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "services/user_texts.h"
#include "info_test_support.h"
#include "windows/info/instruction_window.h"

namespace {

// The text comes back untrimmed, so a line break at the end of a page still counts when the
// language test cuts it with pk_page_lines.
std::string page(const std::string &name)
{
    return readResourceText(html_get_resource(), "/net/veltrana/html/" + name + ".txt");
}

TEST(PageLines, EmptyPiecesAreKept)
{
    // A text with n line breaks gives n + 1 pieces: "\n" gives two empty ones, and the break
    // ending " Body\n" leaves an empty last piece. Leading spaces stay.
    const struct {
        const char *text;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {""}},
        {"\n", {"", ""}},
        {" Head\n\n Body\n", {" Head", "", " Body", ""}},
        {"no break", {"no break"}},
        {"a\n\nb", {"a", "", "b"}},
    };
    for (const auto &c : cases) EXPECT_EQ(pk_page_lines(c.text), c.lines) << c.text;
}

class Instructions : public infotest::InfoGtk {
protected:
    void SetUp() override
    {
        InfoGtk::SetUp();
        // A skip in the base SetUp returns only from that call, so it has to be checked again
        // before a window is opened.
        if (IsSkipped()) return;
        // The two wordmarks differ in proportion, so at the same width the height tells which one
        // was drawn.
        infotest::use_test_pictures({{PK_PNG_WORDMARK_DARK_INK, {660, 160}},
                                     {PK_PNG_WORDMARK_WHITE, {660, 330}},
                                     {PK_PNG_DEVICES, {4388, 1024}}});
        const char *language = getenv("LANGUAGE");
        // Copied, because a later setenv may invalidate the pointer from getenv; hadLanguage tells
        // an unset variable from an empty one.
        savedLanguage = language ? language : "";
        hadLanguage = language != nullptr;
        window = PiApplication::openWindow<InstructionWindow>(gtkApp, nullptr);
        ASSERT_TRUE(window);
    }
    void TearDown() override
    {
        if (hadLanguage)
            setenv("LANGUAGE", savedLanguage.c_str(), 1);
        else
            unsetenv("LANGUAGE");
        // Null when SetUp stopped before the window was opened.
        if (window) window->hide();
        window.reset();
        InfoGtk::TearDown();
    }

    Glib::RefPtr<Gtk::TextBuffer> buffer() { return window->textView->get_buffer(); }

    std::shared_ptr<InstructionWindow> window;
    std::string savedLanguage;
    bool hadLanguage = false;
};

TEST_F(Instructions, PicturesAndTagsAtALevelOf1280x720)
{
    window->buildText(0, AppSize{1280, 720});
    // Heights are cut to whole pixels: 160 * 256 / 660 gives 62, and 1024 * 1024 / 4388 gives 238.
    EXPECT_EQ(infotest::buffer_pictures(buffer()), (std::vector<std::pair<int, int>>{{256, 62}, {1024, 238}}));
    const struct {
        const char *tag;
        int points;
    } tags[] = {{"head", 32}, {"text", 25}, {"tool", 14}};
    for (const auto &t : tags) {
        SCOPED_TRACE(t.tag);
        Glib::RefPtr<Gtk::TextTag> tag = buffer()->get_tag_table()->lookup(t.tag);
        ASSERT_TRUE(tag);
        EXPECT_EQ(tag->property_size().get_value(), t.points * PANGO_SCALE);
        EXPECT_EQ(tag->property_left_margin().get_value(), 64);
    }
    EXPECT_EQ(buffer()->get_tag_table()->lookup("tool")->property_style().get_value(), Pango::STYLE_ITALIC);
}

TEST_F(Instructions, PagesFollowTheLanguage)
{
    // A region with pages of its own keeps them (pt_br), one without falls back to its language
    // (es), and a language without pages to English.
    const struct {
        const char *language;
        const char *code;
    } cases[] = {{"pt_BR:en", "pt_br"}, {"es_MX", "es"}, {"zh_CN", "en"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.language);
        setenv("LANGUAGE", c.language, 1);
        // SetUp opened the window under the earlier language, so the text must be built again
        // after setenv.
        window->buildText(0, AppSize{640, 480});
        const std::string text = infotest::buffer_text(buffer());
        for (const char *topic : {"pkinstruction_description_", "pkinstruction_router_"}) {
            const std::string content = page(topic + std::string(c.code));
            ASSERT_FALSE(content.empty());
            const std::vector<std::string> lines = pk_page_lines(content);
            // The heading as it stands; body lines behind four spaces.
            std::string expected = lines[0] + "\n";
            // Empty lines are indented too: "A\n\nB" is expected as "A\n    \n    B\n", and the
            // search below adds a blank line after the topic.
            for (size_t i = 1; i < lines.size(); i++) expected += "    " + lines[i] + "\n";
            EXPECT_NE(text.find(expected + "\n"), std::string::npos) << topic;
        }
        for (const std::string &notice : pk_page_lines(page("pkinstruction_copyrights_" + std::string(c.code)))) {
            // An empty notice would reduce the search to a bare line break, which proves nothing.
            if (notice.empty()) continue;
            EXPECT_NE(text.find(notice + "\n"), std::string::npos);
        }
    }
}

TEST_F(Instructions, TheThemeSwapsOnlyTheWordmark)
{
    window->buildText(0, AppSize{1280, 720});
    // onThemeChanged is given no size, so the current step is pinned to the level the expected
    // sizes belong to.
    window->steps.current = AppSize{1280, 720};
    window->onThemeChanged(1);
    // The white wordmark gives 330 * 256 / 660 = 128, while the devices picture keeps its size.
    EXPECT_EQ(infotest::buffer_pictures(buffer()), (std::vector<std::pair<int, int>>{{256, 128}, {1024, 238}}));
    window->onThemeChanged(0);
    EXPECT_EQ(infotest::buffer_pictures(buffer()), (std::vector<std::pair<int, int>>{{256, 62}, {1024, 238}}));
}

}  // namespace
