// The engine's settings record.
#include <gtest/gtest.h>
#include <string.h>

#include "settings/EngineSettings.h"

namespace vlt {
namespace {

// Checks the settings record on its own, with no engine running: a new record is read back index
// by index against a literal table, and its log path must be an empty string, not null.
TEST(EngineSettingsTest, DefaultsTable) {
    EngineSettings settings;
    // Entries are matched by position, so index 11 is the 30 ticks per second. If ES_INT_COUNT
    // grows, the missing entries become 0, and a new setting with another default fails here until
    // it is added.
    const int32_t expected[ES_INT_COUNT] = {
        0, 0,       0,    0, 1, 8, 0, 0, 2,   2, 0, 30, 32,  // no meaning; the first interface's
        1, 4 << 20, 5000, 0, 0, 0, 0, 0, 256, 0, 0, 0,  0};  // the second interface's
    for (int32_t i = 0; i < ES_INT_COUNT; ++i) {
        EXPECT_EQ(expected[i], settings.GetInt(i)) << "index " << i;
    }
    ASSERT_NE(nullptr, settings.GetText(ES_LOG_PATH));
    EXPECT_STREQ("", settings.GetText(ES_LOG_PATH));
}

TEST(EngineSettingsTest, IndexesOutsideTheRecordAreIgnored) {
    EngineSettings settings;
    // The list includes the nearest invalid index on each side, -1 and ES_INT_COUNT.
    for (int32_t index : {-1, int32_t(ES_INT_COUNT), 1000, INT32_MIN}) {
        SCOPED_TRACE(index);
        settings.SetInt(index, 5);
        EXPECT_EQ(0, settings.GetInt(index));
        settings.SetText(index, "x");
        EXPECT_EQ(nullptr, settings.GetText(index));
    }
    // Index 1 is valid for integers but holds no text.
    EXPECT_EQ(nullptr, settings.GetText(1));
    // Nothing inside the record moved either.
    EngineSettings fresh;
    for (int32_t i = 0; i < ES_INT_COUNT; ++i) {
        EXPECT_EQ(fresh.GetInt(i), settings.GetInt(i));
    }
    EXPECT_STREQ("", settings.GetText(ES_LOG_PATH));
}

TEST(EngineSettingsTest, CopyIsIndependentAndLoadDefaultsResets) {
    EngineSettings settings;
    settings.SetInt(ES_TICKS_PER_SECOND, 60);
    // A negative value must be kept as it is, even at an index without a meaning.
    settings.SetInt(0, -7);
    settings.SetText(ES_LOG_PATH, "engine.log");

    EngineSettings copy(settings);
    EXPECT_EQ(60, copy.GetInt(ES_TICKS_PER_SECOND));
    EXPECT_EQ(-7, copy.GetInt(0));
    EXPECT_STREQ("engine.log", copy.GetText(ES_LOG_PATH));
    // This compares the pointers, not the characters.
    EXPECT_NE(settings.GetText(ES_LOG_PATH), copy.GetText(ES_LOG_PATH));  // own storage

    copy.SetText(ES_LOG_PATH, "other.log");
    EXPECT_STREQ("engine.log", settings.GetText(ES_LOG_PATH));

    EngineSettings assigned;
    assigned = settings;
    EXPECT_EQ(60, assigned.GetInt(ES_TICKS_PER_SECOND));
    EXPECT_STREQ("engine.log", assigned.GetText(ES_LOG_PATH));

    settings.LoadDefaults();
    EXPECT_EQ(30, settings.GetInt(ES_TICKS_PER_SECOND));
    EXPECT_EQ(0, settings.GetInt(0));
    EXPECT_STREQ("", settings.GetText(ES_LOG_PATH));
    // Resetting the source must not reach the record assigned from it.
    EXPECT_EQ(60, assigned.GetInt(ES_TICKS_PER_SECOND));
}

}  // namespace
}  // namespace vlt
