// WebView2.h includes <EventToken.h>; Debian's mingw-w64 spells the header in lower case.
#include_next <eventtoken.h>
