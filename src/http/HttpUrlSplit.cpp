/*
 * Runs http_parser's URL splitter over a request target and returns offsets into the caller's
 * text, copying none of it.
 */
#include "http/HttpUrlSplit.h"

#include <http_parser.h>

namespace tw::http {

// Field bits and indexes are copied below unconverted, so both enums must number alike.
static_assert(int{UF_SCHEMA} == HUF_SCHEMA && int{UF_HOST} == HUF_HOST && int{UF_PORT} == HUF_PORT &&
              int{UF_PATH} == HUF_PATH && int{UF_QUERY} == HUF_QUERY && int{UF_FRAGMENT} == HUF_FRAGMENT &&
              int{UF_USERINFO} == HUF_USERINFO && int{UF_MAX} == HUF_MAX);

BOOL SplitRequestTarget(const char* pszTarget, size_t nLength, BOOL bConnect, USHORT& usFieldSet,
                        TUrlFieldSpan (&fields)[HUF_MAX]) {
  // Past 16 bits the splitter reports success with cut offsets and lengths.
  if (pszTarget == nullptr || nLength == 0 || nLength > kMaxRequestTargetLength) return FALSE;
  http_parser_url url;
  // Parsing fills only the fields it finds; zeroing first makes absent ones 0, 0.
  http_parser_url_init(&url);
  if (http_parser_parse_url(pszTarget, nLength, bConnect ? 1 : 0, &url) != 0) return FALSE;
  usFieldSet = url.field_set;
  // "/a?b=1" gives path offset 0, length 2 and query offset 3, length 3.
  for (int i = 0; i < HUF_MAX; i++) {
    fields[i].usOffset = url.field_data[i].off;
    fields[i].usLength = url.field_data[i].len;
  }
  return TRUE;
}

}  // namespace tw::http
