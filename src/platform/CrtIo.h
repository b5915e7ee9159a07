// The C run-time's low-level file functions that open a file with an explicit permission mode
// (_sopen_s, _fdopen, _close), the kernel's file move and delete, and the system's random bytes.
//
// Permission modes: _S_IREAD | _S_IWRITE gives a file only its owner may read and write (0600):
// Windows has no group or other permissions, so that is the nearest Linux mode; _S_IREAD alone gives
// 0400. The share flags (_SH_DENYRW and the others) are accepted and not used: Linux has no
// mandatory share modes.
#pragma once

#include <cstdio>

#include "platform/WinTypes.h"

typedef int errno_t;
using BOOLEAN = BYTE;

#define _O_RDONLY 0x0000
#define _O_WRONLY 0x0001
#define _O_RDWR 0x0002
#define _O_APPEND 0x0008
#define _O_CREAT 0x0100
#define _O_TRUNC 0x0200
#define _O_EXCL 0x0400
#define _O_TEXT 0x4000
#define _O_BINARY 0x8000

#define _SH_DENYRW 0x10
#define _SH_DENYWR 0x20
#define _SH_DENYRD 0x30
#define _SH_DENYNO 0x40

#define _S_IREAD 0x0100
#define _S_IWRITE 0x0080

#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_COPY_ALLOWED 0x00000002
#define MOVEFILE_WRITE_THROUGH 0x00000008

// Opens or creates the file; on success *pfh is the descriptor and the result 0, otherwise *pfh is
// -1 and the result the errno value (also left in errno). Text and binary modes are the same here.
errno_t _sopen_s(int* pfh, const char* filename, int oflag, int shflag, int pmode);
// A stream over an open descriptor, which the stream then owns; null with errno on failure.
FILE* _fdopen(int fd, const char* mode);
int _close(int fd);

// Renames a file. With MOVEFILE_REPLACE_EXISTING an existing target is replaced at once (the rename
// is atomic); without it an existing target fails with ERROR_ALREADY_EXISTS. MOVEFILE_WRITE_THROUGH
// also flushes the folder to disk. FALSE with the thread's last error on failure.
BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags);
BOOL DeleteFileA(LPCSTR lpFileName);
