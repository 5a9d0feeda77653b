// Cuts a picture into ROWS x COLS PNG pieces with sharp, as a Node.js program would do it
// quickly: the picture is decoded once, and every piece is cropped and encoded in parallel on
// sharp's own threads. Cells are width / COLS by height / ROWS, the rest dropped, as
// kestrova-split -g cuts.
//
//   NODE_PATH=DIR/node_modules node bench/sharp_split.cjs IN.png ROWS COLS OUT_FOLDER
const path = require('path');
const sharp = require('sharp');

async function main() {
  const [input, rows, cols, out] = process.argv.slice(2);
  const { data, info } = await sharp(input).raw().toBuffer({ resolveWithObject: true });
  const raw = { raw: { width: info.width, height: info.height, channels: info.channels } };
  const width = Math.floor(info.width / cols);
  const height = Math.floor(info.height / rows);
  const pieces = [];
  for (let row = 0; row < rows; ++row) {
    for (let col = 0; col < cols; ++col) {
      const n = String(row * cols + col + 1).padStart(4, '0');
      pieces.push(sharp(data, raw)
        .extract({ left: col * width, top: row * height, width, height })
        .png()
        .toFile(path.join(out, `OUT_${n}.png`)));
    }
  }
  await Promise.all(pieces);
}

main().catch((error) => {
  console.error(error.message);
  process.exit(1);
});
