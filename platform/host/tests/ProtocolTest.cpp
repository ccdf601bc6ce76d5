#include <gtest/gtest.h>

#include "platform/host/HostProtocol.h"
#include "platform/host/ImageText.h"

using namespace lyr::host;

TEST(HostProtocol, HeaderRoundTripsLittleEndian) {
    FrameHeader h;
    h.type = MessageType::SendConfig;
    h.flags = static_cast<uint32_t>(FrameFlag::WantsReply);
    h.sequence = 0x01020304;
    h.payloadLength = kLargestImage;
    h.wParam = -2;
    h.lParam = 0x1122334455667788;
    const HeaderBytes b = EncodeHeader(h);
    EXPECT_EQ(b[FrameHeaderLayout::type], 0x66);
    EXPECT_EQ(b[FrameHeaderLayout::type + 1], 0x04);
    EXPECT_EQ(b[FrameHeaderLayout::sequence], 0x04);
    EXPECT_EQ(b[FrameHeaderLayout::lParam], 0x88);
    EXPECT_EQ(b[FrameHeaderLayout::wParam + 7], 0xFF);
    FrameHeader back;
    ASSERT_EQ(DecodeHeader(b, &back), HeaderFault::None);
    EXPECT_EQ(back.type, h.type);
    EXPECT_EQ(back.sequence, h.sequence);
    EXPECT_EQ(back.payloadLength, h.payloadLength);
    EXPECT_EQ(back.wParam, h.wParam);
    EXPECT_EQ(back.lParam, h.lParam);
    EXPECT_EQ(static_cast<uint32_t>(MessageType::SetHost), 0x400u + 100);
    EXPECT_EQ(static_cast<uint32_t>(MessageType::RefreshNames), 0x400u + 104);
}

TEST(ImageText, TextsAreMeasuredWithinTheirField) {
    std::vector<uint8_t> image(40, 0xEE);
    // A field of 4 units at offset 8: the text is cut to 3 units and the rest zeroed.
    ASSERT_TRUE(WriteFieldText(image, 8, 4, u"Канал"));
    EXPECT_EQ(ReadFieldText(image, 8, 4), u"Кан");
    EXPECT_EQ(image[14], 0);
    EXPECT_EQ(image[15], 0);
    EXPECT_EQ(image[7], 0xEE);
    EXPECT_EQ(image[16], 0xEE);
    // A field without any zero gives its whole width and no more.
    std::vector<uint8_t> full(12, 0);
    for (std::size_t i = 0; i < full.size(); i += 2) full[i] = 'x';
    EXPECT_EQ(ReadFieldText(full, 0, 4), u"xxxx");
    EXPECT_EQ(ReadFieldText(full, 0, 6), u"xxxxxx");
    // A field reaching past the image is read as empty and never written.
    EXPECT_EQ(ReadFieldText(full, 8, 3), u"");
    EXPECT_EQ(ReadFieldText(full, 13, 0), u"");
    EXPECT_FALSE(WriteFieldText(full, 8, 3, u"a"));
    EXPECT_FALSE(WriteFieldText(full, 0, 0, u"a"));
    EXPECT_EQ(full[8], 'x');
    ASSERT_TRUE(WriteFieldText(full, 0, 6, u""));
    EXPECT_EQ(ReadFieldText(full, 0, 6), u"");
}
