// The VFS shim: each file carries the real file behind a small header, and each call of
// the targeted kind asks the plan before it reaches the real file.
#include "faults/vfs_fault.h"

#include <sqlite3.h>

namespace dbframe::faults {
namespace {

struct ShimFile {
  sqlite3_file base;   // what SQLite sees: its methods are the shim's
  sqlite3_file* real;  // the real VFS's file, laid out right after this header
};

sqlite3_vfs* realVfs = nullptr;
sqlite3_vfs shimVfs{};
FaultPlan calls;
IoCall targeted = IoCall::Read;

sqlite3_file* real(sqlite3_file* f) {
  return reinterpret_cast<ShimFile*>(f)->real;
}

// Whether this call, of kind call, must fail now.
bool fails(IoCall call) {
  return targeted == call && calls.failNow();
}

int shimClose(sqlite3_file* f) {
  sqlite3_file* r = real(f);
  const int rc = r->pMethods != nullptr ? r->pMethods->xClose(r) : SQLITE_OK;
  f->pMethods = nullptr;
  return rc;
}

int shimRead(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  if (fails(IoCall::Read)) return SQLITE_IOERR_READ;
  return real(f)->pMethods->xRead(real(f), buf, n, off);
}

int shimWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  if (fails(IoCall::Write)) return SQLITE_IOERR_WRITE;
  if (fails(IoCall::DiskFull)) return SQLITE_FULL;
  return real(f)->pMethods->xWrite(real(f), buf, n, off);
}

int shimTruncate(sqlite3_file* f, sqlite3_int64 size) {
  if (fails(IoCall::Truncate)) return SQLITE_IOERR_TRUNCATE;
  return real(f)->pMethods->xTruncate(real(f), size);
}

int shimSync(sqlite3_file* f, int flags) {
  if (fails(IoCall::Sync)) return SQLITE_IOERR_FSYNC;
  return real(f)->pMethods->xSync(real(f), flags);
}

int shimFileSize(sqlite3_file* f, sqlite3_int64* size) {
  if (fails(IoCall::Size)) return SQLITE_IOERR_FSTAT;
  return real(f)->pMethods->xFileSize(real(f), size);
}

int shimLock(sqlite3_file* f, int level) {
  if (fails(IoCall::Lock)) return SQLITE_IOERR_LOCK;
  if (fails(IoCall::Busy)) return SQLITE_BUSY;
  return real(f)->pMethods->xLock(real(f), level);
}

// Releasing a lock never fails here: SQLite treats a failed unlock as the end of the
// connection's file handling, which no real system does for a lock it holds.
int shimUnlock(sqlite3_file* f, int level) {
  return real(f)->pMethods->xUnlock(real(f), level);
}

int shimCheckReservedLock(sqlite3_file* f, int* out) {
  return real(f)->pMethods->xCheckReservedLock(real(f), out);
}

int shimFileControl(sqlite3_file* f, int op, void* arg) {
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}

int shimSectorSize(sqlite3_file* f) {
  return real(f)->pMethods->xSectorSize(real(f));
}

int shimDeviceCharacteristics(sqlite3_file* f) {
  return real(f)->pMethods->xDeviceCharacteristics(real(f));
}

int shimShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
}

int shimShmLock(sqlite3_file* f, int offset, int n, int flags) {
  // Only taking a lock can fail, as in shimUnlock. A busy WAL-index lock is left out:
  // SQLite waits and tries again on it, with sleeps that reach seconds per statement.
  if ((flags & SQLITE_SHM_LOCK) != 0 && fails(IoCall::Lock)) return SQLITE_IOERR_LOCK;
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}

void shimShmBarrier(sqlite3_file* f) {
  real(f)->pMethods->xShmBarrier(real(f));
}

int shimShmUnmap(sqlite3_file* f, int deleteFlag) {
  return real(f)->pMethods->xShmUnmap(real(f), deleteFlag);
}

int shimFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return real(f)->pMethods->xFetch(real(f), off, n, out);
}

int shimUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return real(f)->pMethods->xUnfetch(real(f), off, p);
}

const sqlite3_io_methods shimMethods = {
    3,
    shimClose,
    shimRead,
    shimWrite,
    shimTruncate,
    shimSync,
    shimFileSize,
    shimLock,
    shimUnlock,
    shimCheckReservedLock,
    shimFileControl,
    shimSectorSize,
    shimDeviceCharacteristics,
    shimShmMap,
    shimShmLock,
    shimShmBarrier,
    shimShmUnmap,
    shimFetch,
    shimUnfetch,
};

int shimOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  auto* shim = reinterpret_cast<ShimFile*>(f);
  shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
  shim->real->pMethods = nullptr;
  const int rc = realVfs->xOpen(realVfs, name, shim->real, flags, outFlags);
  // SQLite calls xClose only on a file whose methods are set, and sets them itself only
  // when the open went through.
  f->pMethods = shim->real->pMethods != nullptr ? &shimMethods : nullptr;
  if (f->pMethods != nullptr && shim->real->pMethods->iVersion < 3) {
    // The shim forwards the version 3 calls; a real file without them is not expected.
    shimClose(f);
    return SQLITE_CANTOPEN;
  }
  return rc;
}

int shimDelete(sqlite3_vfs*, const char* name, int syncDir) {
  return realVfs->xDelete(realVfs, name, syncDir);
}
int shimAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return realVfs->xAccess(realVfs, name, flags, out);
}
int shimFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return realVfs->xFullPathname(realVfs, name, n, out);
}
void* shimDlOpen(sqlite3_vfs*, const char* name) {
  return realVfs->xDlOpen(realVfs, name);
}
void shimDlError(sqlite3_vfs*, int n, char* out) {
  realVfs->xDlError(realVfs, n, out);
}
void (*shimDlSym(sqlite3_vfs*, void* lib, const char* symbol))(void) {
  return realVfs->xDlSym(realVfs, lib, symbol);
}
void shimDlClose(sqlite3_vfs*, void* lib) {
  realVfs->xDlClose(realVfs, lib);
}
int shimRandomness(sqlite3_vfs*, int n, char* out) {
  return realVfs->xRandomness(realVfs, n, out);
}
int shimSleep(sqlite3_vfs*, int micros) {
  return realVfs->xSleep(realVfs, micros);
}
int shimCurrentTime(sqlite3_vfs*, double* out) {
  return realVfs->xCurrentTime(realVfs, out);
}
int shimGetLastError(sqlite3_vfs*, int n, char* out) {
  return realVfs->xGetLastError(realVfs, n, out);
}
int shimCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return realVfs->xCurrentTimeInt64(realVfs, out);
}

}  // namespace

bool VfsFault::install() {
  if (realVfs != nullptr) return true;
  realVfs = sqlite3_vfs_find(nullptr);
  if (realVfs == nullptr || realVfs->iVersion < 2) return false;
  shimVfs.iVersion = 2;
  shimVfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + realVfs->szOsFile;
  shimVfs.mxPathname = realVfs->mxPathname;
  shimVfs.zName = "dbframe-faults";
  shimVfs.xOpen = shimOpen;
  shimVfs.xDelete = shimDelete;
  shimVfs.xAccess = shimAccess;
  shimVfs.xFullPathname = shimFullPathname;
  shimVfs.xDlOpen = shimDlOpen;
  shimVfs.xDlError = shimDlError;
  shimVfs.xDlSym = shimDlSym;
  shimVfs.xDlClose = shimDlClose;
  shimVfs.xRandomness = shimRandomness;
  shimVfs.xSleep = shimSleep;
  shimVfs.xCurrentTime = shimCurrentTime;
  shimVfs.xGetLastError = shimGetLastError;
  shimVfs.xCurrentTimeInt64 = shimCurrentTimeInt64;
  return sqlite3_vfs_register(&shimVfs, 1) == SQLITE_OK;
}

void VfsFault::target(IoCall call) {
  targeted = call;
}

FaultPlan& VfsFault::plan() {
  return calls;
}

}  // namespace dbframe::faults
