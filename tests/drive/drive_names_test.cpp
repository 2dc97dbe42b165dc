/*
 * Checks, by input and expected output, the text functions that give Drive items their local
 * names, MIME types, export formats and query text. When a name has to change, a marker with the
 * item's id, or the start of it, goes before the extension, so that different items stay apart.
 * The cases share no state and send no requests, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "drive/drive_names.h"

namespace pelk {
namespace {

struct SafeNameCase {
    std::string drive_name;
    std::string local_name;
};

class SafeSyncName : public ::testing::TestWithParam<SafeNameCase> {};

TEST_P(SafeSyncName, MapsDriveNameToWindowsSafeLocalName) {
    // Every row uses the same id, of which the first six characters go into the marker:
    // "1AbCdEfGh" gives "pelk-1AbCdE".
    EXPECT_EQ(_safe_sync_name(GetParam().drive_name, "1AbCdEfGh"), GetParam().local_name);
}

// The table holds names that must come through unchanged, such as COM10 and nul.tar.gz, next to
// reserved names, forbidden characters, trailing dots and spaces, and names with nothing left,
// which become "arquivo". Changing a result would change the local path of items with such names.
INSTANTIATE_TEST_SUITE_P(
    Table, SafeSyncName,
    ::testing::Values(SafeNameCase{"report.pdf", "report.pdf"}, SafeNameCase{".env", ".env"},
                      SafeNameCase{"nul.tar.gz", "nul.tar.gz"}, SafeNameCase{"COM10", "COM10"},
                      SafeNameCase{"COM0.txt", "COM0.txt"}, SafeNameCase{"CON.txt", "_CON (pelk-1AbCdE).txt"},
                      SafeNameCase{"lpt1.log", "_lpt1 (pelk-1AbCdE).log"}, SafeNameCase{"aux", "_aux (pelk-1AbCdE)"},
                      SafeNameCase{"Relatório: final?.docx", "Relatório_ final_ (pelk-1AbCdE).docx"},
                      SafeNameCase{"notas. ", "notas (pelk-1AbCdE)"}, SafeNameCase{"..", "arquivo (pelk-1AbCdE)"},
                      SafeNameCase{"", "arquivo (pelk-1AbCdE)"}, SafeNameCase{".", "arquivo (pelk-1AbCdE)"},
                      SafeNameCase{"a<b>c|d*e\"f\\g/h.txt", "a_b_c_d_e_f_g_h (pelk-1AbCdE).txt"},
                      SafeNameCase{std::string("tab\there\x1f.md"), "tab_here_ (pelk-1AbCdE).md"},
                      SafeNameCase{"Orçamento 2024.xlsx", "Orçamento 2024.xlsx"}),
    [](const ::testing::TestParamInfo<SafeNameCase>& info) { return "case" + std::to_string(info.index); });

TEST(SafeSyncNameTest, ShortIdIsUsedWhole) { EXPECT_EQ(_safe_sync_name("a:b", "xy"), "a_b (pelk-xy)"); }

TEST(DisambiguateName, InsertsMarkerBetweenStemAndExtension) {
    // Only the last extension counts, and a leading dot does not start one, so ".env" gets its
    // marker at the end. The full variant puts in the whole id instead of six characters.
    EXPECT_EQ(_disambiguate_name("Plano.pdf", "9ZyXwVuT"), "Plano (pelk-9ZyXwV).pdf");
    EXPECT_EQ(_disambiguate_name(".env", "9ZyXwVuT"), ".env (pelk-9ZyXwV)");
    EXPECT_EQ(_disambiguate_name_full("x.tar.gz", "9ZyXwVuT"), "x.tar (pelk-9ZyXwVuT).gz");
}

TEST(QueryText, DoublesBackslashesThenEscapesQuotes) {
    // Backslashes must be doubled first; done afterwards, the ones added before quotes would be
    // doubled too. In the second case a backslash and a quote become three backslashes and a
    // quote.
    EXPECT_EQ(escape_query_text("It's a\\b"), "It\\'s a\\\\b");
    EXPECT_EQ(escape_query_text("\\'"), "\\\\\\'");
}

TEST(MimeTypes, ByExtensionIgnoringLetterCase) {
    const std::pair<std::string, std::string> cases[] = {
        {"a.pdf", "application/pdf"},
        {"A.PDF", "application/pdf"},
        {"photo.JpG", "image/jpeg"},
        {"plan.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"notes.txt", "text/plain"},
        {"x.tar.gz", "application/gzip"},
        {"README", "application/octet-stream"},
        {".bashrc", "application/octet-stream"},
        {"data.unknownext", "application/octet-stream"},
    };
    for (const auto& [name, mime] : cases) EXPECT_EQ(mime_type_for_name(name), mime) << name;
}

TEST(Exports, KnowsTheFourConvertibleTypes) {
    // Types with an export give a value to look into, while forms and folders give an empty
    // result, which callers have to test before using it.
    EXPECT_EQ(export_format("application/vnd.google-apps.document")->extension, ".pdf");
    EXPECT_EQ(export_format("application/vnd.google-apps.drawing")->export_mime, "image/png");
    EXPECT_FALSE(export_format("application/vnd.google-apps.form"));
    EXPECT_FALSE(export_format("application/vnd.google-apps.folder"));
}

}  // namespace
}  // namespace pelk
