// Small files for sending.
#include "frame/SmallFile.h"

namespace tw {

HRESULT ReadSmallFile(LPCSTR lpszFileName, CAtlFile& file, CAtlFileMapping<>& fmap, DWORD dwMaxFileSize) {
  ATLASSERT(lpszFileName != nullptr);
  if (lpszFileName == nullptr) return E_INVALIDARG;
  if (dwMaxFileSize > TW_SMALL_FILE_READ_LIMIT) dwMaxFileSize = TW_SMALL_FILE_READ_LIMIT;

  HRESULT hr = file.Create(lpszFileName, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  if (FAILED(hr)) return hr;

  ULONGLONG ullSize = 0;
  hr = file.GetSize(ullSize);
  if (FAILED(hr)) return hr;

  if (ullSize == 0) return HRESULT_FROM_WIN32(ERROR_FILE_INVALID);
  if (ullSize > dwMaxFileSize) return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);

  // The size taken above, not "the whole file": a file that grew since is cut to it, one that shrank
  // fails instead of sending bytes it no longer holds.
  return fmap.MapFile(file, static_cast<SIZE_T>(ullSize), 0, PAGE_READONLY, FILE_MAP_READ);
}

HRESULT MakeSmallFilePackage(LPCSTR lpszFileName, CAtlFile& file, CAtlFileMapping<>& fmap, WSABUF szBuf[3],
                             const WSABUF* pHead, const WSABUF* pTail) {
  // In 64 bits: a head and tail that alone reach past the limit leave no room, rather than wrapping
  // the file limit around to about 4 GiB.
  const LONGLONG llMax =
      static_cast<LONGLONG>(TW_SMALL_FILE_PACKAGE_LIMIT) - (pHead ? pHead->len : 0) - (pTail ? pTail->len : 0);
  if (llMax < 0) return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);

  HRESULT hr = ReadSmallFile(lpszFileName, file, fmap, static_cast<DWORD>(llMax));
  if (FAILED(hr)) return hr;

  szBuf[1].len = static_cast<ULONG>(fmap.GetMappingSize());
  szBuf[1].buf = static_cast<CHAR*>(fmap);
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

}  // namespace tw
