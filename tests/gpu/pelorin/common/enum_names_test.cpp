/*
 * Turns enumerators into their names and names back into enumerators, for scoped, unscoped and
 * signed enums. Names are found inside a range of values, which a specialisation of `EnumRange`
 * can change for one enum.
 */
#include <gtest/gtest.h>

#include "common/enum_names.h"

namespace Outer::Inner {
enum class Mode : unsigned char { Window = 0, Borderless = 1, Fullscreen = 2, Hidden = 127 };
enum Plain { PlainA = 3, PlainB = 4 };
enum class Signed : int { Minus = -2, Zero = 0, Far = 500 };
} // namespace Outer::Inner

// Has to stand before the first use of Signed with these functions, as a template may not be
// specialised after it was instantiated. The range takes in Minus (-2) and leaves out Far (500).
template <>
struct Common::EnumRange<Outer::Inner::Signed> {
    static constexpr int min = -4;
    static constexpr int max = 4;
};

namespace enum_names_test {

using Outer::Inner::Mode;
using Outer::Inner::Signed;

TEST(EnumNames, NamesValuesInRange) {
    static_assert(Common::EnumName(Mode::Borderless) == "Borderless");
    EXPECT_EQ(Common::EnumName(Mode::Window), "Window");
    EXPECT_EQ(Common::EnumName(Mode::Hidden), "Hidden");          // last value of the range
    EXPECT_EQ(Common::EnumName(static_cast<Mode>(5)), "");        // no enumerator
    EXPECT_EQ(Common::EnumName(static_cast<Mode>(200)), "");      // out of range
    EXPECT_EQ(Common::EnumName(Outer::Inner::PlainB), "PlainB");  // unscoped
    EXPECT_EQ(Common::EnumName(Signed::Minus), "Minus");          // specialised range
    // Far is a real enumerator, but 500 lies above the maximum of 4, so it gets no name and
    // EnumNameOrValue below falls back to the number.
    EXPECT_EQ(Common::EnumName(Signed::Far), "");
    EXPECT_EQ(Common::EnumNameOrValue(static_cast<Mode>(9)), "9");
    EXPECT_EQ(Common::EnumNameOrValue(Signed::Minus), "Minus");
    EXPECT_EQ(Common::EnumNameOrValue(Signed::Far), "500");
}

TEST(EnumNames, CastsNamesBack) {
    EXPECT_EQ(Common::EnumCast<Mode>("Fullscreen"), Mode::Fullscreen);
    EXPECT_EQ(Common::EnumCast<Signed>("Minus"), Signed::Minus);
    // The match is case-sensitive, and a failed one gives nullopt, not some default enumerator.
    EXPECT_EQ(Common::EnumCast<Mode>("fullscreen"), std::nullopt);
    EXPECT_EQ(Common::EnumCast<Mode>(""), std::nullopt);
}

} // namespace enum_names_test
