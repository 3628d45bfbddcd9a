"""A short demonstration of the message record, the ring and its benchmark."""

import json

import _orvix_core as orvix

print(f"_orvix_core {orvix.version()}: {orvix.__doc__}")

ring = orvix.SensorBuffer()
for i in range(5):
    msg = orvix.SensorMessage()
    msg.source_id = "thermo-1"
    msg.protocol = "serial"
    msg.timestamp = 1_700_000_000.0 + i
    msg.payload = json.dumps({"t": 21.5 + i / 10, "h": 40 + i}, separators=(",", ":")).encode()
    ring.push(msg)
print("ring after 5 pushes:", ring.stats())
for msg in ring.drain():
    print("  ", msg.to_dict())

bench = orvix.benchmark_buffer(16383)
print(f"benchmark_buffer(16383): {bench['messages_drained']} records, "
      f"push {bench['push_time_us']} us, drain {bench['drain_time_us']} us")
