// The Windows form of the icon codecs: the system's imaging component (WIC) decodes what it has a
// codec for (WebP with the system's WebP extension, which Windows 11 ships; PNG, BMP and JPEG
// everywhere) and encodes PNG. A picture it cannot decode leaves the shortcut with the launcher's
// own icon.
#include "base/win32.h"
// After windows.h.
#include <shlwapi.h>
#include <wincodec.h>

#include <utility>

#include "app/com_owner.h"
#include "app/icon_image.h"

namespace quorvane {

namespace {

constexpr int kMaxSide = 4096;

// The code is printed as an unsigned decimal, so E_INVALIDARG (0x80070057) reads 2147942487.
Error imageError(const std::string& what, HRESULT hr) {
  return Error(ErrorKind::other, "icono: " + what + " (" + std::to_string(static_cast<uint32_t>(hr)) + ")");
}

// Its own inverse, so the same call turns BGRA into RGBA after decoding and RGBA into BGRA before
// encoding.
void swapRedBlue(std::vector<uint8_t>& pixels) {
  for (size_t i = 0; i + 3 < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
}

// The caller must hold a ComApartment before calling and for as long as it keeps the factory.
Result<ComRef<IWICImagingFactory>> imagingFactory() {
  ComRef<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                factory.putVoid());
  if (FAILED(hr)) return fail(imageError("sin WIC", hr));
  return factory;
}

}  // namespace

Result<Rgba> decodeWebp(std::string_view bytes) {
  // Declared before every COM reference, so it is destroyed after them: each interface is released
  // while the apartment still exists.
  ComApartment apartment;
  auto factory = imagingFactory();
  if (!factory) return fail(factory.error());
  ComRef<IWICStream> stream;
  HRESULT hr = (*factory)->CreateStream(stream.put());
  if (SUCCEEDED(hr)) {
    // The stream reads the caller's memory in place without copying it, so `bytes` must stay alive
    // until decoding ends.
    hr = stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())),
                                      static_cast<DWORD>(bytes.size()));
  }
  ComRef<IWICBitmapDecoder> decoder;
  // From here each step runs only if the ones before it succeeded, so a reference left null by a
  // failure is never dereferenced and `hr` keeps the first error.
  if (SUCCEEDED(hr)) {
    hr = (*factory)->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand, decoder.put());
  }
  ComRef<IWICBitmapFrameDecode> frame;
  if (SUCCEEDED(hr)) hr = decoder->GetFrame(0, frame.put());
  if (FAILED(hr)) return fail(imageError("no se pudo leer la imagen", hr));
  UINT width = 0, height = 0;
  hr = frame->GetSize(&width, &height);
  // Checked before the pixel buffer is allocated. At the largest size, 4096 x 4096 x 4 is
  // 67,108,864 bytes, which also fits the UINT that CopyPixels takes.
  if (FAILED(hr) || width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
    return fail(imageError("tamaño no válido", hr));
  }
  // BGRA, the order every WIC (wine's too) converts to and from; swapped to RGBA here.
  ComRef<IWICBitmapSource> bgra;
  hr = WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, frame.get(), bgra.put());
  Rgba image{static_cast<int>(width), static_cast<int>(height), std::vector<uint8_t>(size_t{width} * height * 4)};
  if (SUCCEEDED(hr)) {
    // The null rectangle means the whole picture; a stride of width * 4 leaves no padding between
    // rows, as Rgba requires.
    hr = bgra->CopyPixels(nullptr, width * 4, static_cast<UINT>(image.pixels.size()), image.pixels.data());
  }
  if (FAILED(hr)) return fail(imageError("imagen dañada", hr));
  swapRedBlue(image.pixels);
  return image;
}

Result<std::string> encodePng(const Rgba& image) {
  // The buffer must match the sides exactly, since the row and buffer sizes given to WritePixels
  // are derived from them.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return fail(imageError("imagen vacía", E_INVALIDARG));
  }
  ComApartment apartment;
  auto factory = imagingFactory();
  if (!factory) return fail(factory.error());
  ComRef<IStream> memory;
  *memory.put() = SHCreateMemStream(nullptr, 0);
  if (!memory) return fail(imageError("sin memoria", E_OUTOFMEMORY));
  ComRef<IWICBitmapEncoder> encoder;
  HRESULT hr = (*factory)->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.put());
  if (SUCCEEDED(hr)) hr = encoder->Initialize(memory.get(), WICBitmapEncoderNoCache);
  ComRef<IWICBitmapFrameEncode> frame;
  if (SUCCEEDED(hr)) hr = encoder->CreateNewFrame(frame.put(), nullptr);
  if (SUCCEEDED(hr)) hr = frame->Initialize(nullptr);
  if (SUCCEEDED(hr)) hr = frame->SetSize(static_cast<UINT>(image.width), static_cast<UINT>(image.height));
  // SetPixelFormat takes this as input and output: it asks for BGRA and comes back holding what
  // the encoder chose.
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
  if (SUCCEEDED(hr)) hr = frame->SetPixelFormat(&format);
  // An encoder may answer another format it takes instead; BGRA is the one these pixels are in.
  if (SUCCEEDED(hr) && !IsEqualGUID(format, GUID_WICPixelFormat32bppBGRA)) hr = WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
  // A copy, because the caller's image is const and must stay in RGBA order.
  std::vector<uint8_t> bgra = image.pixels;
  swapRedBlue(bgra);
  if (SUCCEEDED(hr)) {
    hr = frame->WritePixels(static_cast<UINT>(image.height), static_cast<UINT>(image.width) * 4,
                            static_cast<UINT>(bgra.size()), bgra.data());
  }
  // The frame must be committed before the encoder; only after both is the PNG in the stream
  // complete and its size final.
  if (SUCCEEDED(hr)) hr = frame->Commit();
  if (SUCCEEDED(hr)) hr = encoder->Commit();
  STATSTG stat{};
  if (SUCCEEDED(hr)) hr = memory->Stat(&stat, STATFLAG_NONAME);
  LARGE_INTEGER start{};
  // Writing moved the stream's position, so it goes back to the start; otherwise the read would
  // not begin at the PNG's first byte.
  if (SUCCEEDED(hr)) hr = memory->Seek(start, STREAM_SEEK_SET, nullptr);
  // After a failure before Stat the size is still zero, so this makes an empty string and the
  // check below returns the error.
  std::string out(static_cast<size_t>(stat.cbSize.QuadPart), '\0');
  ULONG read = 0;
  if (SUCCEEDED(hr)) hr = memory->Read(out.data(), static_cast<ULONG>(out.size()), &read);
  // A read shorter than the stated size counts as a failure too, so a truncated PNG is never
  // returned.
  if (FAILED(hr) || read != out.size()) return fail(imageError("no se pudo escribir el PNG", hr));
  return out;
}

}  // namespace quorvane
