// The sample firmware image the project ships for the README's run command
// is one the bench's chips take: intact, tagged, bootable, and carrying the
// version and chip word hosts read from files.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "sim/firmware_image.h"

TEST(SampleImage, IsAWholeBootableImageOfVersion1Point2) {
    std::ifstream in(CABRAFLUX_SAMPLE_IMAGE, std::ios::binary);
    const std::vector<BYTE> image(std::istreambuf_iterator<char>(in), {});
    ASSERT_EQ(image.size(), sim::kImageBankSize);
    EXPECT_TRUE(sim::ImageIntact(image));
    EXPECT_TRUE(sim::Bootable(image));
    // Blank where the host looks before an update.
    EXPECT_EQ(image[0x7EF0], 0xFF);
    EXPECT_EQ(image[0x7EF1], 0xFF);
    EXPECT_EQ(image[0x7EF9], 1);
    EXPECT_EQ(image[0x7EFA], 2);
    EXPECT_EQ(image[0x7EFB], 0x81);
    EXPECT_EQ(image[0x7EFC], 0x50);
}
