// Renders every SVG document of this folder with sharp (librsvg inside),
// flattened on white, into a binary PPM of the same name: the independent
// pictures that tests/coders/svg_test.cpp compares our own QVG drawing with.
// Run from this folder after `npm install sharp`: node sharp_render.js
const fs = require('fs');
const path = require('path');
const sharp = require('sharp');

async function main() {
  const folder = __dirname;
  for (const name of fs.readdirSync(folder).filter((n) => n.endsWith('.svg')).sort()) {
    const { data, info } = await sharp(path.join(folder, name))
      .flatten({ background: '#ffffff' })
      .removeAlpha()
      .raw()
      .toBuffer({ resolveWithObject: true });
    const header = Buffer.from(`P6\n${info.width} ${info.height}\n255\n`);
    fs.writeFileSync(path.join(folder, name.replace(/\.svg$/, '.ppm')), Buffer.concat([header, data]));
    console.log(`${name}: ${info.width}x${info.height}`);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
