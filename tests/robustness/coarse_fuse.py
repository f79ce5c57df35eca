#!/usr/bin/python3
"""A passthrough FUSE file system whose timestamps move in steps of 200 ms.

Usage: coarse_fuse.py BACKING MOUNTPOINT (stays in the foreground until unmounted)

Finer than a second and coarser than the kernel's tick, as exFAT's 10 ms are: a directory
changed twice within one step keeps the same time, which is what a cache of listings must
allow for.
"""
import errno
import os
import sys

import fusepy

STEP_NS = 200_000_000


def coarse(ns):
    return (ns // STEP_NS * STEP_NS) / 1e9


class Coarse(fusepy.Operations):
    def __init__(self, root):
        self.root = root

    def _path(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def access(self, path, mode):
        if not os.access(self._path(path), mode):
            raise fusepy.FuseOSError(errno.EACCES)

    def getattr(self, path, fh=None):
        st = os.lstat(self._path(path))
        attrs = {key: getattr(st, key) for key in
                 ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_ino")}
        attrs["st_atime"] = coarse(st.st_atime_ns)
        attrs["st_mtime"] = coarse(st.st_mtime_ns)
        attrs["st_ctime"] = coarse(st.st_ctime_ns)
        return attrs

    def readdir(self, path, fh):
        yield "."
        yield ".."
        for entry in os.scandir(self._path(path)):
            yield entry.name

    def readlink(self, path):
        return os.readlink(self._path(path))

    def mkdir(self, path, mode):
        os.mkdir(self._path(path), mode)

    def rmdir(self, path):
        os.rmdir(self._path(path))

    def unlink(self, path):
        os.unlink(self._path(path))

    def symlink(self, target, source):
        os.symlink(source, self._path(target))

    def rename(self, old, new):
        os.rename(self._path(old), self._path(new))

    def link(self, target, source):
        os.link(self._path(source), self._path(target))

    def chmod(self, path, mode):
        os.chmod(self._path(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self._path(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self._path(path), times)

    def truncate(self, path, length, fh=None):
        os.truncate(self._path(path), length)

    def statfs(self, path):
        st = os.statvfs(self._path(path))
        return {key: getattr(st, key) for key in
                ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree",
                 "f_files", "f_flag", "f_frsize", "f_namemax")}

    def open(self, path, flags):
        return os.open(self._path(path), flags)

    def create(self, path, mode, fi=None):
        return os.open(self._path(path), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        os.fsync(fh)
        return 0

    def release(self, path, fh):
        os.close(fh)
        return 0


if __name__ == "__main__":
    fusepy.FUSE(Coarse(sys.argv[1]), sys.argv[2], foreground=True, nothreads=True,
                use_ino=True)
