"""The sorts the CUDA build instantiates, read from the symbols of its kernel library (no GPU
needed): integer keys (the pair sort's 64-bit keys, the pruning's 32-bit index prefixes) go to
CUB's radix sort, and merge sort is used only with the pruning comparator."""

import re
import subprocess
import sys

library = sys.argv[1] if len(sys.argv) > 1 else "build/cuda/libmorvane_device.a"
symbols = subprocess.run(["nm", "-C", library], capture_output=True, text=True,
                         check=True).stdout.splitlines()

radix_keys = {m.group(1) for line in symbols
              for m in [re.search(r"DeviceRadixSortOnesweepKernel<[\w:]*policy_hub<([^,]+),", line)]
              if m}
assert {"int", "unsigned long long"} <= radix_keys, radix_keys

merge_sorts = [line for line in symbols if re.search(r"DeviceMergeSort\w*Kernel<", line)]
assert merge_sorts, "no merge sort instantiated"
assert all("PruningLexicographicLess" in line for line in merge_sorts), [
    line for line in merge_sorts if "PruningLexicographicLess" not in line][:3]

print(f"CUDA build checked: radix sorts for {sorted(radix_keys)}, "
      "merge sort only with the pruning comparator")
