"""Many compressed files on a Dask cluster.

    import kovrant.dask
    stack = kovrant.dask.imread("plates/*.H")         # lazy int16 (n, rows, columns)
    records = kovrant.dask.decompress_files(paths, "out")

imread() lays out a lazy dask.array with one chunk per file; decompress_files() converts
files on the cluster's workers, each to the name the kovrant command derives, and returns one
record per input. `python3 -m kovrant.dask` does the same from the shell.
"""

from __future__ import annotations

import contextlib
import glob
import os
import secrets
import time
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Union

import dask.array as da
import numpy as np
from dask.base import tokenize

import kovrant
from kovrant import _kovrant

__all__ = ["imread", "decompress_files", "local_cluster", "local_client", "TEMPORARY_PREFIX"]

# Outputs are written under this prefix (plus the batch's own tag) in the output folder, then
# renamed; what a killed worker leaves behind is recognisable and removed by its batch.
TEMPORARY_PREFIX = ".kovrant-part-"

FORMATS = ("fits", "raw", "net", "hhh")

Paths = Union[str, "os.PathLike[str]", Sequence[Union[str, "os.PathLike[str]"]]]


def _paths(paths: Paths) -> List[str]:
    """A list of file names. One str or path is a glob pattern (a plain name matches
    itself); a folder stands for every file under it whose name ends in ".H", in order, as
    for the command's -r."""
    if isinstance(paths, (str, os.PathLike)):
        pattern = os.fspath(paths)
        names = sorted(glob.glob(pattern))
        if not names:
            raise FileNotFoundError(f"no file matches {pattern}")
    else:
        names = [os.fspath(p) for p in paths]
    result = []
    for name in names:
        if os.path.isdir(name):
            found = []
            for folder, subfolders, files in os.walk(name):
                subfolders.sort()
                found += sorted(os.path.join(folder, f) for f in files if f.endswith(".H"))
            result += found
        else:
            result.append(name)
    return result


def _read_block(path: str, smooth: bool) -> np.ndarray:
    return kovrant.read(path, smooth=smooth, threads=1).data[np.newaxis]


def imread(paths: Paths, smooth: bool = False) -> da.Array:
    """A lazy int16 dask.array of shape (n, rows, columns) over n compressed files of one
    shape, one chunk per file (a glob pattern, a list of paths; a folder stands for its
    files ending in ".H"). The headers are read here,
    on the client, to lay out the graph; each task decodes one file with one thread, so the
    parallelism is Dask's. Files of different shapes raise ValueError naming the first odd one."""
    names = _paths(paths)
    if not names:
        raise ValueError("imread needs at least one file")
    # Headers only, on threads: the library reads them with the GIL released.
    with ThreadPoolExecutor(min(16, len(names))) as pool:
        shapes = list(pool.map(lambda name: kovrant.info(name).shape, names))
    shape = shapes[0]
    for name, other in zip(names, shapes):
        if other != shape:
            raise ValueError(f"{name}: image of {other[0]} x {other[1]} pixels, but {names[0]} has "
                             f"{shape[0]} x {shape[1]}; imread needs files of one shape")
    stamps = [os.stat(name).st_mtime_ns for name in names]
    key = "kovrant-imread-" + tokenize(names, stamps, bool(smooth))
    graph = {(key, i, 0, 0): (_read_block, name, bool(smooth)) for i, name in enumerate(names)}
    chunks = ((1,) * len(names), (shape[0],), (shape[1],))
    return da.Array(graph, key, chunks, dtype=np.int16)


def _record(path: str, output: str) -> Dict[str, Any]:
    return {"input": path, "output": output, "ok": False, "error": None, "seconds": 0.0, "bytes": 0}


def _message(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror:
        return f"{error.filename}: {error.strerror}" if error.filename else error.strerror
    return str(error) or type(error).__name__


def _convert(path: str, output: str, output_format: str, smooth: bool, prefix: str) -> Dict[str, Any]:
    """Converts one file on a worker; every failure becomes the record's error."""
    start = time.perf_counter()
    record = _record(path, output)
    try:
        if os.path.exists(output) and os.path.samefile(path, output):
            raise ValueError(f"{output} is the input file itself")
        with kovrant._replacing(output, prefix) as fd:
            size = _kovrant.convert_file(os.fsencode(path), fd, output_format, bool(smooth), kovrant._now(),
                                         kovrant._pixel_limit(None), 1)
        record["ok"] = True
        record["bytes"] = size
    except (ValueError, OSError, MemoryError) as error:
        record["error"] = _message(error)
    record["seconds"] = time.perf_counter() - start
    return record


def _remove_temporaries(out_dir: str, prefix: str) -> int:
    removed = 0
    for name in glob.glob(os.path.join(glob.escape(out_dir), glob.escape(prefix) + "*")):
        with contextlib.suppress(OSError):
            os.unlink(name)
            removed += 1
    return removed


def _cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def local_cluster(workers: Optional[int] = None) -> Any:
    """A distributed.LocalCluster of `workers` worker processes (default: one per core), one
    thread each, listening on 127.0.0.1 only, without a dashboard. (The scheduler's plain
    HTTP server, which it starts in any case, takes a free port there rather than 8787.)"""
    from distributed import LocalCluster

    count = _cores() if workers is None else max(1, int(workers))
    return LocalCluster(n_workers=count, threads_per_worker=1, processes=True, host="127.0.0.1",
                        dashboard_address=None,
                        scheduler_kwargs={"dashboard": False, "dashboard_address": "127.0.0.1:0"})


@contextlib.contextmanager
def local_client(workers: Optional[int] = None) -> Iterator[Any]:
    """A Client of a local_cluster(workers), both closed on leaving."""
    from distributed import Client

    with local_cluster(workers) as cluster, Client(cluster) as client:
        yield client


@contextlib.contextmanager
def _client_for(client: Any, tasks: int) -> Iterator[Any]:
    if client is not None:
        yield client
        return
    from distributed import get_client

    try:
        current = get_client()
    except ValueError:
        current = None
    if current is not None:
        yield current
        return
    with local_client(max(1, min(tasks, _cores()))) as started:
        yield started


def decompress_files(paths: Paths, out_dir: Union[str, "os.PathLike[str]"], client: Any = None,
                     output: str = "fits", smooth: bool = False,
                     progress: Optional[Callable[[Dict[str, Any]], None]] = None) -> List[Dict[str, Any]]:
    """Converts many compressed files on a Dask cluster (a list of paths or a glob pattern; a
    folder stands for its files ending in ".H"), each to out_dir/<name cut at its first
    '.'>.fit (the kovrant command's derived name), in the format `output` ("fits", "raw",
    "net" or "hhh").

    client    a distributed.Client; None: the current client, else a LocalCluster of worker
              processes (one thread each, on 127.0.0.1, no dashboard) closed before returning;
              its workers import the main script, which therefore needs the usual
              `if __name__ == "__main__":` guard
    progress  called on the client with each record as its file is done

    Returns one record per input, in input order: a dict with the keys input, output (the
    path), ok, error (the message, or None), seconds and bytes (of the output). A bad file is
    a failed record, not a failed batch; of two inputs with one output name the second is a
    failed record. Outputs appear under their final names only when complete (written under
    a temporary name, then renamed); the batch removes its own leftover temporary files.
    The workers open the paths: on the machines of a remote cluster, give paths they all see."""
    if output not in FORMATS:
        raise ValueError(f"output must be one of {', '.join(FORMATS)}, not {output!r}")
    names = _paths(paths)
    folder = os.fspath(out_dir)
    os.makedirs(folder, exist_ok=True)
    records: List[Optional[Dict[str, Any]]] = [None] * len(names)
    owners: Dict[str, int] = {}
    jobs = []
    for i, name in enumerate(names):
        target = kovrant.derived_name(name, folder, output)
        key = os.path.normcase(os.path.abspath(target))
        if key in owners:
            record = _record(name, target)
            record["error"] = f"{target} is already the output of {names[owners[key]]}"
            records[i] = record
            if progress is not None:
                progress(record)
        else:
            owners[key] = i
            jobs.append((i, name, target))
    prefix = f"{TEMPORARY_PREFIX}{secrets.token_hex(6)}-"
    if jobs:
        with _client_for(client, len(jobs)) as c:
            from distributed import as_completed

            try:
                futures = {}
                for i, name, target in jobs:
                    future = c.submit(_convert, name, target, output, bool(smooth), prefix,
                                      key=f"kovrant-convert-{prefix}{i}", pure=False)
                    futures[future] = (i, name, target)
                for future in as_completed(futures):
                    i, name, target = futures[future]
                    if future.status == "finished":
                        record = future.result()
                    else:
                        record = _record(name, target)
                        record["error"] = (_message(future.exception()) if future.status == "error"
                                           else f"task {future.status}")
                    records[i] = record
                    if progress is not None:
                        progress(record)
            finally:
                with contextlib.suppress(Exception):
                    c.run(_remove_temporaries, folder, prefix)
    _remove_temporaries(folder, prefix)
    return records  # type: ignore[return-value]
