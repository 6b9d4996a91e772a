#!/usr/bin/env python3
"""A long link in user space, for benchmarks: relays TCP connections from LISTEN_PORT to
127.0.0.1:TARGET_PORT, each direction of each connection holding its bytes DELAY_MS before
passing them on and having at most WINDOW_KIB of them in flight, as a link with that one-way
delay and a window of that size would. One stream then moves at most WINDOW / DELAY (512 KiB per
25 ms: 20 MiB/s); parallel streams each get as much.

usage: relay.py LISTEN_PORT TARGET_PORT [DELAY_MS [WINDOW_KIB]]; stops after an hour at most."""
import asyncio
import sys


async def pipe(reader, writer, delay, window):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()
    room = asyncio.Condition()
    in_flight = 0

    async def deliver():
        nonlocal in_flight
        while True:
            at, data = await queue.get()
            wait = at + delay - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()
            async with room:
                in_flight -= len(data)
                room.notify_all()

    deliverer = asyncio.create_task(deliver())
    try:
        while True:
            async with room:
                await room.wait_for(lambda: in_flight < window)
            data = await reader.read(min(65536, window))
            if not data:
                break
            in_flight += len(data)
            queue.put_nowait((loop.time(), data))
    except ConnectionError:
        pass
    queue.put_nowait((loop.time(), None))
    try:
        await deliverer
    except ConnectionError:
        pass


async def serve(listen_port, target_port, delay, window):
    async def relay(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pipe(client_reader, server_writer, delay, window),
                             pipe(server_reader, client_writer, delay, window))
        for w in (client_writer, server_writer):
            w.close()

    server = await asyncio.start_server(relay, "127.0.0.1", listen_port)
    async with server:
        await asyncio.sleep(3600)


def main():
    listen_port, target_port = int(sys.argv[1]), int(sys.argv[2])
    delay = (float(sys.argv[3]) if len(sys.argv) > 3 else 25.0) / 1000
    window = int(sys.argv[4] if len(sys.argv) > 4 else 512) * 1024
    try:
        asyncio.run(serve(listen_port, target_port, delay, window))
    except KeyboardInterrupt:
        pass


main()
