// The program's icon as Windows reads it. The executable embeds PNG-compressed images and the
// installer plain bitmaps of the same drawing (its 256-pixel image PNG-compressed too): every
// size must decode, and to the same pixels.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Entry {
  int width = 0;
  int height = 0;
  Bytes image;  // what a RT_ICON resource holds: a BITMAPINFOHEADER DIB or a PNG
};

// The images of an .ico file, in directory order.
std::vector<Entry> entries(const Bytes& file) {
  std::vector<Entry> out;
  if (file.size() < 6) return out;
  const auto u16 = [&](std::size_t at) { return file[at] | file[at + 1] << 8; };
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(u16(at)) | static_cast<std::uint32_t>(u16(at + 2)) << 16;
  };
  const int count = u16(4);
  for (int i = 0; i < count; ++i) {
    const std::size_t at = 6 + 16 * static_cast<std::size_t>(i);
    const std::uint32_t size = u32(at + 8);
    const std::uint32_t offset = u32(at + 12);
    if (at + 16 > file.size() || offset + size > file.size()) break;
    Entry entry;
    entry.width = file[at] == 0 ? 256 : file[at];
    entry.height = file[at + 1] == 0 ? 256 : file[at + 1];
    entry.image.assign(file.begin() + offset, file.begin() + offset + size);
    out.push_back(std::move(entry));
  }
  return out;
}

// The icon's colour pixels as Windows decoded them, 32-bit BGRA rows top-down; empty when it
// could not.
std::vector<std::uint32_t> decoded_pixels(Entry entry) {
  const HICON icon =
      CreateIconFromResourceEx(entry.image.data(), static_cast<DWORD>(entry.image.size()), TRUE,
                               0x00030000, entry.width, entry.height, 0);
  if (icon == nullptr) return {};
  ICONINFO info{};
  std::vector<std::uint32_t> pixels;
  if (GetIconInfo(icon, &info)) {
    BITMAPINFO format{};
    format.bmiHeader.biSize = sizeof format.bmiHeader;
    format.bmiHeader.biWidth = entry.width;
    format.bmiHeader.biHeight = -entry.height;
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;
    pixels.resize(static_cast<std::size_t>(entry.width) * entry.height);
    const HDC screen = GetDC(nullptr);
    if (GetDIBits(screen, info.hbmColor, 0, entry.height, pixels.data(), &format, DIB_RGB_COLORS) !=
        entry.height) {
      pixels.clear();
    }
    ReleaseDC(nullptr, screen);
    if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
  }
  DestroyIcon(icon);
  return pixels;
}

TEST(ProgramIcon, CompressedImagesDecodeToTheInstallerIconsPixels) {
  const std::vector<Entry> compressed = entries(read_file(SKYLOOM_PROGRAM_ICON));
  const std::vector<Entry> bitmaps = entries(read_file(SKYLOOM_INSTALLER_ICON));
  ASSERT_FALSE(compressed.empty());
  ASSERT_EQ(compressed.size(), bitmaps.size());
  // Explorer's large views and the installer take the 256-pixel image.
  EXPECT_EQ(compressed.back().width, 256);
  for (std::size_t i = 0; i < compressed.size(); ++i) {
    SCOPED_TRACE(std::to_string(compressed[i].width) + " px");
    ASSERT_EQ(compressed[i].width, bitmaps[i].width);
    EXPECT_EQ(std::memcmp(compressed[i].image.data(), "\x89PNG", 4), 0);
    if (compressed[i].width >= 256) {
      EXPECT_TRUE(compressed[i].image == bitmaps[i].image) << "PNG-compressed in both";
    } else {
      EXPECT_LT(compressed[i].image.size(), bitmaps[i].image.size());
    }
    const std::vector<std::uint32_t> from_png = decoded_pixels(compressed[i]);
    const std::vector<std::uint32_t> from_bitmap = decoded_pixels(bitmaps[i]);
    ASSERT_EQ(from_png.size(), static_cast<std::size_t>(compressed[i].width) * compressed[i].width);
    EXPECT_TRUE(from_png == from_bitmap);
  }
}

}  // namespace
