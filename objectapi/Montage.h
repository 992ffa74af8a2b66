// The options of a montage of a sequence of image handles: Montage for tiles
// with plain borders, MontageFramed for tiles with frames.
#ifndef QUARLE_OBJECTAPI_MONTAGE_H
#define QUARLE_OBJECTAPI_MONTAGE_H

#include <memory>
#include <string>

#include "objectapi/Color.h"
#include "objectapi/Geometry.h"
#include "quarle/handles.h"
#include "quarle/montage.h"

namespace Quarle
{
class Montage
{
public:
  Montage();
  virtual ~Montage();
  Montage(const Montage &) = default;
  Montage &operator=(const Montage &) = default;

  // Fills the core record, which it first sets to all zeros; the texts it
  // allocates belong to the record (DestroyMontageInfo frees them). The label
  // and the transparent colour are not part of it.
  virtual void updateMontageInfo(MontageInfo &montageInfo) const;

  void backgroundColor(const Color &backgroundColor) { _backgroundColor = backgroundColor; }
  Color backgroundColor() const { return _backgroundColor; }
  void fileName(const std::string &fileName) { _fileName = fileName; }
  std::string fileName() const { return _fileName; }
  void fillColor(const Color &fillColor) { _fillColor = fillColor; }
  Color fillColor() const { return _fillColor; }
  void font(const std::string &font) { _font = font; }
  std::string font() const { return _font; }
  // Tile size and spacing.
  void geometry(const Geometry &geometry) { _geometry = geometry; }
  Geometry geometry() const { return _geometry; }
  void gravity(GravityType gravity) { _gravity = gravity; }
  GravityType gravity() const { return _gravity; }
  // Set as the first frame's label before the montage is made.
  void label(const std::string &label) { _label = label; }
  std::string label() const { return _label; }
  void pointSize(unsigned int pointSize) { _pointSize = pointSize; }
  unsigned int pointSize() const { return _pointSize; }
  void shadow(bool shadow) { _shadow = shadow; }
  bool shadow() const { return _shadow; }
  void strokeColor(const Color &strokeColor) { _strokeColor = strokeColor; }
  Color strokeColor() const { return _strokeColor; }
  void texture(const std::string &texture) { _texture = texture; }
  std::string texture() const { return _texture; }
  // Tiles per page, columns x rows.
  void tile(const Geometry &tile) { _tile = tile; }
  Geometry tile() const { return _tile; }
  void title(const std::string &title) { _title = title; }
  std::string title() const { return _title; }
  // Made transparent on the montage pages; invalid: none.
  void transparentColor(const Color &transparentColor) { _transparentColor = transparentColor; }
  Color transparentColor() const { return _transparentColor; }

private:
  Color _backgroundColor;
  std::string _fileName;
  Color _fillColor;
  std::string _font;
  Geometry _geometry;
  GravityType _gravity = CenterGravity;
  std::string _label;
  unsigned int _pointSize = 12;
  bool _shadow = false;
  Color _strokeColor;
  std::string _texture;
  Geometry _tile;
  std::string _title;
  Color _transparentColor;
};

class MontageFramed : public Montage
{
public:
  MontageFramed();
  ~MontageFramed() override;
  MontageFramed(const MontageFramed &) = default;
  MontageFramed &operator=(const MontageFramed &) = default;

  // The montage's record plus the border, frame and matte settings.
  void updateMontageInfo(MontageInfo &montageInfo) const override;

  void borderColor(const Color &borderColor) { _borderColor = borderColor; }
  Color borderColor() const { return _borderColor; }
  void borderWidth(unsigned int borderWidth) { _borderWidth = borderWidth; }
  unsigned int borderWidth() const { return _borderWidth; }
  // Invalid: no frame.
  void frameGeometry(const Geometry &frameGeometry) { _frame = frameGeometry; }
  Geometry frameGeometry() const { return _frame; }
  void matteColor(const Color &matteColor) { _matteColor = matteColor; }
  Color matteColor() const { return _matteColor; }

private:
  Color _borderColor;
  unsigned int _borderWidth = 0;
  Geometry _frame;
  Color _matteColor;
};

// A zeroed core montage record destroyed (with its texts) at scope end;
// throws ErrorResourceLimit when the memory cannot be had.
MontageInfoPtr allocateMontageInfo();
} // namespace Quarle

#endif
