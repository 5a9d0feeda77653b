// One share of a folder of pictures cut into a grid of pieces by kestrova-split: the command
// line of the Snakemake rules in docs/workflows/snakemake (share K of N, resumable, with its
// manifest), run by Nextflow. kestrova-split comes from the kestrova-tools package on PATH.
process KESTROVA_SPLIT {
    tag "${meta.id} share ${index}/${count}"
    label 'process_low'

    input:
    // Every task takes the whole folder: kestrova-split deals the pictures out to the shares
    // itself, the same way on every machine.
    tuple val(meta), path(pictures, stageAs: 'pictures/*'), val(index), val(count)
    val grid

    output:
    // A share may hold no picture, and so no piece.
    tuple val(meta), path("tiles/*"), emit: pieces, optional: true
    tuple val(meta), path("*.jsonl"), emit: manifest
    path "versions.yml"             , emit: versions

    when:
    task.ext.when == null || task.ext.when

    script:
    def args = task.ext.args ?: ''
    def prefix = task.ext.prefix ?: "${meta.id}"
    """
    kestrova-split \\
        --shard ${index}/${count} \\
        --resume \\
        --manifest ${prefix}.share-${index}.jsonl \\
        --jobs ${task.cpus} \\
        --quiet \\
        --grid ${grid} \\
        --output tiles \\
        ${args} \\
        pictures

    cat <<-END_VERSIONS > versions.yml
    "${task.process}":
        kestrova-split: \$(kestrova-split --version | sed 's/^kestrova-split //')
    END_VERSIONS
    """

    stub:
    def prefix = task.ext.prefix ?: "${meta.id}"
    """
    mkdir tiles
    touch ${prefix}.share-${index}.jsonl

    cat <<-END_VERSIONS > versions.yml
    "${task.process}":
        kestrova-split: \$(kestrova-split --version | sed 's/^kestrova-split //')
    END_VERSIONS
    """
}
