// The program's version and documentation address, as shown to users.
#pragma once

#define QB_VERSION_TEXT "v1.4.6"
#define QB_DOCS_URL "https://docs.quillmote.dev/bridge"
