"""python3 -m kovrant.dask [--scheduler ADDRESS | --workers N] --out DIR FILE...

Converts compressed files on a Dask cluster (the scheduler at ADDRESS, or a local cluster of
N worker processes), with a progress bar, then prints a table of the results. The exit status
is 0 when every file was converted, 1 when any failed, 2 for a bad command line.
"""

import argparse
import os
import sys

import kovrant.dask


def summary(records, out=sys.stdout):
    """Prints one line per record, then the totals."""
    width = max([len("input")] + [len(r["input"]) for r in records])
    out.write(f"{'input':<{width}}  {'status':<6}  {'seconds':>8}  {'bytes':>12}  output or error\n")
    for r in records:
        status = "ok" if r["ok"] else "FAILED"
        detail = r["output"] if r["ok"] else r["error"]
        out.write(f"{r['input']:<{width}}  {status:<6}  {r['seconds']:8.3f}  {r['bytes']:12d}  {detail}\n")
    failed = sum(not r["ok"] for r in records)
    out.write(f"{len(records)} files: {len(records) - failed} converted, {failed} failed\n")


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m kovrant.dask",
                                     description="Decompress many files on a Dask cluster.")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="the scheduler of a running cluster")
    where.add_argument("--workers", metavar="N", type=int,
                       help="a local cluster of N worker processes (default: one per core)")
    parser.add_argument("--out", metavar="DIR", required=True, help="the folder for the outputs")
    parser.add_argument("--output", metavar="FORMAT", choices=kovrant.dask.FORMATS, default="fits",
                        help="fits (the default), raw, net or hhh")
    parser.add_argument("--smooth", action="store_true", help="smooth while reconstructing")
    parser.add_argument("files", metavar="FILE", nargs="+", help="compressed files")
    args = parser.parse_args(argv)
    if args.workers is not None and args.workers < 1:
        parser.error("--workers needs at least 1")

    from tqdm import tqdm

    with tqdm(total=len(args.files), unit="file", file=sys.stderr) as bar:
        def done(record):
            bar.update(1)

        def run(client):
            return kovrant.dask.decompress_files(args.files, args.out, client=client, output=args.output,
                                                 smooth=args.smooth, progress=done)

        try:
            os.makedirs(args.out, exist_ok=True)
            if args.scheduler:
                from distributed import Client
                with Client(args.scheduler, timeout=30) as client:
                    records = run(client)
            elif args.workers:
                with kovrant.dask.local_client(min(args.workers, len(args.files))) as client:
                    records = run(client)
            else:
                records = run(None)
        except OSError as error:
            bar.close()
            parser.error(kovrant.dask._message(error))
    summary(records)
    return 0 if all(r["ok"] for r in records) else 1


if __name__ == "__main__":
    sys.exit(main())
