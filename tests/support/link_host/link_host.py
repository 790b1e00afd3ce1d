#!/usr/bin/env python3
"""A model-link host for tests: HTTPS on the given address, its replies scripted by path.

  /r/<name>           302 to /files/part.stl
  /hop/<n>/<name>     a chain of n redirects ending at /files/part.stl
  /to/http.stl        302 to the same host over http
  /to/site.stl        302 to a known model-sharing site
  /to/private.stl     302 to https://10.1.2.3/a.stl
  /files/<name>       the file of that name from --files
  /status/<code>/<n>  that status, a short text body
  /challenge/<name>   200 with "cf-mitigated: challenge"
  /page.stl           5,000 bytes of HTML
  /length/<how>/<n>   a 1,000-byte STL with a true, missing or false (smaller) Content-Length
  /chunked/<name>     the STL of /files/part.stl sent chunked
  /hang/<name>        the first bytes of an STL, then nothing until the client leaves
  /gen/<bytes>/<name> a generated binary STL body of about that many bytes, streamed

Prints "listening <port>" once it accepts connections.
"""
import argparse
import asyncio
import logging
import os
import ssl
import struct

from aiohttp import web


def stl_bytes(size):
    triangles = max(0, (size - 84) // 50)
    return b"link host".ljust(80, b" ") + struct.pack("<I", triangles), triangles


async def generated(request):
    size = int(request.match_info["bytes"])
    head, triangles = stl_bytes(size)
    total = 84 + 50 * triangles
    response = web.StreamResponse(headers={"Content-Length": str(total)})
    await response.prepare(request)
    await response.write(head)
    chunk = bytes(50 * 1310)
    left = 50 * triangles
    while left > 0:
        if request.transport is None or request.transport.is_closing():
            break  # the client stopped reading: a size limit did its work
        piece = chunk[: min(len(chunk), left)]
        await response.write(piece)
        left -= len(piece)
    await response.write_eof()
    return response


def build_app(files):
    routes = web.RouteTableDef()

    @routes.get("/r/{name}")
    async def redirect_one(request):
        raise web.HTTPFound("/files/part.stl")

    @routes.get("/hop/{n}/{name}")
    async def hop(request):
        n = int(request.match_info["n"])
        name = request.match_info["name"]
        raise web.HTTPFound(f"/hop/{n - 1}/{name}" if n > 1 else "/files/part.stl")

    @routes.get("/to/http.stl")
    async def to_http(request):
        raise web.HTTPFound(f"http://{request.host}/files/part.stl")

    @routes.get("/to/site.stl")
    async def to_site(request):
        raise web.HTTPFound("https://www.printables.com/model/1.stl")

    # Served only inside a test's own network namespace, which has no route to that address.
    @routes.get("/to/private.stl")
    async def to_private(request):
        raise web.HTTPFound("https://10.1.2.3/a.stl")

    @routes.get("/files/{name}")
    async def file(request):
        path = os.path.join(files, os.path.basename(request.match_info["name"]))
        if not os.path.isfile(path):
            raise web.HTTPNotFound()
        with open(path, "rb") as f:
            return web.Response(body=f.read())

    @routes.get("/status/{code}/{name}")
    async def status(request):
        return web.Response(status=int(request.match_info["code"]), text="status")

    @routes.get("/challenge/{name}")
    async def challenge(request):
        return web.Response(text="solid x\nendsolid x\n", headers={"cf-mitigated": "challenge"})

    @routes.get("/page.stl")
    async def page(request):
        body = "<!DOCTYPE html><html><body>" + "x" * (5000 - 41) + "</body></html>"
        return web.Response(text=body, content_type="text/html")

    @routes.get("/length/{how}/{name}")
    async def length(request):
        head, triangles = stl_bytes(1034)
        body = head + bytes(50 * triangles)
        how = request.match_info["how"]
        response = web.StreamResponse()
        if how == "true":
            response.content_length = len(body)
        elif how == "false":
            response.content_length = len(body) // 2
        else:
            response.enable_chunked_encoding()
        await response.prepare(request)
        try:
            await response.write(body)
            await response.write_eof()
        except (ConnectionResetError, RuntimeError):
            pass
        return response

    @routes.get("/chunked/{name}")
    async def chunked(request):
        with open(os.path.join(files, "part.stl"), "rb") as f:
            body = f.read()
        response = web.StreamResponse()
        response.enable_chunked_encoding()
        await response.prepare(request)
        for i in range(0, len(body), 100):
            await response.write(body[i : i + 100])
        await response.write_eof()
        return response

    @routes.get("/hang/{name}")
    async def hang(request):
        head, _ = stl_bytes(1_000_084)
        response = web.StreamResponse(headers={"Content-Length": "1000084"})
        await response.prepare(request)
        await response.write(head + bytes(5000))
        await asyncio.sleep(3600)
        return response

    routes.get("/gen/{bytes}/{name}")(generated)

    app = web.Application()
    app.add_routes(routes)
    return app


async def main():
    # A client that stops reading at its size limit is expected here, not worth a warning.
    logging.getLogger("asyncio").setLevel(logging.ERROR)
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--files", required=True)
    args = parser.parse_args()
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    runner = web.AppRunner(build_app(args.files), access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, args.host, args.port, ssl_context=context)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print(f"listening {port}", flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main())
