// Small files for sending.
#include "frame/SmallFile.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <new>
#include <system_error>

namespace {

HRESULT HResultFromErrno(int err) { return HRESULT_FROM_WIN32(tw::platform::Win32ErrorFromErrno(err)); }

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

HRESULT ReadSmallFile(LPCSTR lpszFileName, CSmallFile& file, DWORD dwMaxFileSize) {
  ATLASSERT(lpszFileName != nullptr);
  file.Release();
  if (lpszFileName == nullptr) return E_INVALIDARG;
  if (dwMaxFileSize > TW_SMALL_FILE_READ_LIMIT) dwMaxFileSize = TW_SMALL_FILE_READ_LIMIT;

  std::error_code ec;
  const std::filesystem::path path(lpszFileName);
  auto status = std::filesystem::status(path, ec);
  if (ec) return HResultFromErrno(ec.value());
  if (!std::filesystem::is_regular_file(status)) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);

  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> fp(std::fopen(lpszFileName, "rb"));
  if (!fp) return HResultFromErrno(errno ? errno : EIO);

  // The size of the file as opened.
  if (std::fseek(fp.get(), 0, SEEK_END) != 0) return HResultFromErrno(errno ? errno : EIO);
  long lSize = std::ftell(fp.get());
  if (lSize < 0) return HResultFromErrno(errno ? errno : EIO);
  if (std::fseek(fp.get(), 0, SEEK_SET) != 0) return HResultFromErrno(errno ? errno : EIO);

  if (lSize == 0) return HRESULT_FROM_WIN32(ERROR_FILE_INVALID);
  if (static_cast<unsigned long>(lSize) > dwMaxFileSize) return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);

  const auto dwSize = static_cast<DWORD>(lSize);
  std::unique_ptr<BYTE[]> pData(new (std::nothrow) BYTE[dwSize]);
  if (!pData) return E_OUTOFMEMORY;

  // Reads exactly the size taken above; a file that shrank meanwhile fails instead of sending bytes
  // it no longer holds.
  DWORD dwRead = 0;
  while (dwRead < dwSize) {
    size_t n = std::fread(pData.get() + dwRead, 1, dwSize - dwRead, fp.get());
    if (n == 0) {
      if (std::ferror(fp.get())) return HResultFromErrno(errno ? errno : EIO);
      return HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
    }
    dwRead += static_cast<DWORD>(n);
  }

  file.m_pData = std::move(pData);
  file.m_dwSize = dwSize;
  return S_OK;
}

HRESULT MakeSmallFilePackage(LPCSTR lpszFileName, CSmallFile& file, WSABUF szBuf[3], const WSABUF* pHead,
                             const WSABUF* pTail) {
  // In 64 bits: a head and tail that alone reach past the limit leave no room rather than wrapping
  // the limit to about 4 GiB.
  const LONGLONG llMax = static_cast<LONGLONG>(TW_SMALL_FILE_PACKAGE_LIMIT) - (pHead ? pHead->len : 0) -
                         (pTail ? pTail->len : 0);
  if (llMax < 0) {
    file.Release();
    return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
  }

  HRESULT hr = ReadSmallFile(lpszFileName, file, static_cast<DWORD>(llMax));
  if (FAILED(hr)) return hr;

  szBuf[1].len = file.GetSize();
  szBuf[1].buf = reinterpret_cast<CHAR*>(const_cast<BYTE*>(file.GetData()));
  if (pHead)
    szBuf[0] = *pHead;
  else
    szBuf[0] = WSABUF{0, nullptr};
  if (pTail)
    szBuf[2] = *pTail;
  else
    szBuf[2] = WSABUF{0, nullptr};
  return hr;
}
