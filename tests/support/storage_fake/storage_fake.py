#!/usr/bin/python3
# The recording storage for tests and benchmarks: an HTTPS server on 127.0.0.1 that serves the
# files of a folder (encoder-made QFM1 streams) the way a signed storage address would, and can
# spoil them on request. It prints {"port": N} on its first line once it listens and appends one
# JSON line per request to the log file.
#
#   GET /files/NAME                 the file, with its Content-Length
#   GET /files/NAME?mutate=extra    one byte more than the file
#   GET /files/NAME?mutate=short    one byte less
#   GET /files/NAME?mutate=flip     one bit changed in the middle
#   ...&chunked=1                   no Content-Length (chunked), so only the bytes tell the size
#   GET /redirect/NAME              302 to /files/NAME
#
# usage: storage_fake.py ROOT CERT KEY LOG
import asyncio
import json
import pathlib
import ssl
import sys

from aiohttp import web

CHUNK = 1 << 20


def main():
    root, cert, key, log_path = (pathlib.Path(a) for a in sys.argv[1:5])
    log = open(log_path, "a", encoding="utf-8")

    def record(request):
        log.write(json.dumps({
            "method": request.method,
            "path": request.path,
            "query": request.query_string,
            "authorization": request.headers.get("Authorization"),
        }) + "\n")
        log.flush()

    def file_of(request):
        name = request.match_info["name"]
        path = root / name
        if "/" in name or name.startswith(".") or not path.is_file():
            raise web.HTTPNotFound()
        return path

    async def files(request):
        record(request)
        path = file_of(request)
        mutate = request.query.get("mutate", "")
        size = path.stat().st_size
        send = size - 1 if mutate == "short" else size
        total = send + 1 if mutate == "extra" else send
        flip_at = size // 2 if mutate == "flip" else -1
        response = web.StreamResponse(status=200)
        response.content_type = "application/octet-stream"
        if request.query.get("chunked") != "1":
            response.content_length = total
        else:
            response.enable_chunked_encoding()
        await response.prepare(request)
        with open(path, "rb") as f:
            at = 0
            while at < send:
                piece = f.read(min(CHUNK, send - at))
                if not piece:
                    break
                if at <= flip_at < at + len(piece):
                    piece = bytearray(piece)
                    piece[flip_at - at] ^= 0x01
                    piece = bytes(piece)
                await response.write(piece)
                at += len(piece)
        if mutate == "extra":
            await response.write(b"\0")
        await response.write_eof()
        return response

    async def redirect(request):
        record(request)
        raise web.HTTPFound(location="/files/" + request.match_info["name"])

    async def start():
        app = web.Application()
        app.router.add_get("/files/{name}", files)
        app.router.add_get("/redirect/{name}", redirect)
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(str(cert), str(key))
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=context)
        await site.start()
        port = site._server.sockets[0].getsockname()[1]
        print(json.dumps({"port": port}), flush=True)
        await asyncio.Event().wait()

    asyncio.run(start())


if __name__ == "__main__":
    main()
