"""The Python follower (orvix_core.stream.Follower) as bench/stream_follower
runs it beside the C one: it reads and counts, prints nothing per record, and
speaks as examples/c_reader/stream_follow.c --quiet does on standard error:

    following /NAME from record A          once attached
    followed S records from record A, missed M
                                           once the writer is gone and
                                           everything left has been read

Usage: stream_follow.py NAME
"""

import sys

from orvix_core.stream import Follower

# At most what one take of the runtime hands out, as orvix follow reads.
BATCH = 16383


def main() -> int:
    name = sys.argv[1]
    follower = Follower(name)
    start = follower.cursor
    print(f"following /{name} from record {start}", file=sys.stderr, flush=True)
    seen = missed = 0
    while True:
        numbers, _, lost = follower.read_raw(BATCH)
        seen += len(numbers)
        missed += lost
        if numbers or lost:
            continue
        if not follower.writer_alive() and follower.next_number() == follower.cursor:
            break
        follower.wait(0.1)
    print(f"followed {seen} records from record {start}, missed {missed}", file=sys.stderr, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
