#!/bin/bash
# Splits every picture under a shared folder with a Slurm job array: each array task takes its own
# share of the sorted input list, so the tasks never split the same picture.
#
#   sbatch kestrova-split.sbatch                  # all 100 shares
#   scontrol requeue JOBID_17                     # redo share 18 alone, in its place in the array
#   sbatch kestrova-split.sbatch                  # or run the whole array again: finished
#                                                 # pictures are skipped, the rest redone
#
# --shard auto reads SLURM_ARRAY_TASK_ID, _MIN and _COUNT, so the array must be a range
# (0-99, 1-100 or 0-198:2), not a list of ids.
#SBATCH --job-name=kestrova-split
#SBATCH --array=0-99
#SBATCH --cpus-per-task=1
#SBATCH --mem-per-cpu=2G
#SBATCH --time=24:00:00
#SBATCH --requeue
#SBATCH --output=kestrova-split-%A_%a.out
set -euo pipefail

input=/shared/pictures      # a picture folder, a list file (@list.txt) or several of them
output=/shared/tiles        # every task writes here; pieces of one picture keep their names
manifests=$output.manifests # one manifest per share, outside the pieces' folder

mkdir -p "$output" "$manifests"
# --resume: a task that runs again (requeued, preempted, or the array submitted anew) skips every
# picture an earlier run finished with the same options and redoes the others.
# Exit code 1 means some pictures failed: the manifest says which and why, and the next run with
# --resume redoes exactly those.
exec kestrova-split \
  --shard auto \
  --resume \
  --jobs "${SLURM_CPUS_PER_TASK:-1}" \
  --grid 4x4 \
  --output "$output" \
  --manifest "$manifests/share-${SLURM_ARRAY_TASK_ID}.jsonl" \
  --quiet \
  "$input"
