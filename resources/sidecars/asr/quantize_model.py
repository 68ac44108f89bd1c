"""Speech recognition sidecar of the engine program.

This build's engine program is a stand-in that takes captions from
transcript files; it never starts this script.
"""
import sys

if __name__ == "__main__":
    sys.stderr.write("speech recognition is not part of this build\n")
    sys.exit(2)
