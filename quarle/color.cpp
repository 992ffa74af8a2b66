// The colour list and the colour-text parser: named colours from "colors.qrl"
// or the built-in text, "#" and rgb() forms, pixel-to-name mapping, fuzzy
// comparison, the colour tests and counters asked of a whole image, and the
// refresh of a palette image's pixels from its colormap.
#include "quarle/color.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "quarle/cache.h"
#include "quarle/configure.h"
#include "quarle/geometry.h"
#include "quarle/memory.h"
#include "quarle/monitor.h"
#include "quarle/path.h"
#include "quarle/record_registry.h"
#include "quarle/rowloop.h"
#include "quarle/semaphore.h"
#include "quarle/utility.h"

namespace
{
// The colour list used when no "colors.qrl" is found.
constexpr char builtin_colors[] = R"QRL(<?xml version="1.0"?>
<colormap>
  <color name="AliceBlue" red="240" green="248" blue="255" compliance="SVG, X11, XPM" />
  <color name="AntiqueWhite" red="250" green="235" blue="215" compliance="SVG, X11, XPM" />
  <color name="aqua" red="0" green="255" blue="255" compliance="SVG" />
  <color name="aquamarine" red="127" green="255" blue="212" compliance="SVG, X11, XPM" />
  <color name="azure" red="240" green="255" blue="255" compliance="SVG, X11, XPM" />
  <color name="beige" red="245" green="245" blue="220" compliance="SVG, X11, XPM" />
  <color name="bisque" red="255" green="228" blue="196" compliance="SVG, X11, XPM" />
  <color name="black" red="0" green="0" blue="0" compliance="SVG, X11, XPM" />
  <color name="BlanchedAlmond" red="255" green="235" blue="205" compliance="SVG, X11, XPM" />
  <color name="blue" red="0" green="0" blue="255" compliance="SVG, X11, XPM" />
  <color name="BlueViolet" red="138" green="43" blue="226" compliance="SVG, X11, XPM" />
  <color name="brown" red="165" green="42" blue="42" compliance="SVG, X11, XPM" />
  <color name="burlywood" red="222" green="184" blue="135" compliance="SVG, X11, XPM" />
  <color name="CadetBlue" red="95" green="158" blue="160" compliance="SVG, X11, XPM" />
  <color name="chartreuse" red="127" green="255" blue="0" compliance="SVG, X11, XPM" />
  <color name="chocolate" red="210" green="105" blue="30" compliance="SVG, X11, XPM" />
  <color name="coral" red="255" green="127" blue="80" compliance="SVG, X11, XPM" />
  <color name="CornflowerBlue" red="100" green="149" blue="237" compliance="SVG, X11, XPM" />
  <color name="cornsilk" red="255" green="248" blue="220" compliance="SVG, X11, XPM" />
  <color name="crimson" red="220" green="20" blue="60" compliance="SVG" />
  <color name="cyan" red="0" green="255" blue="255" compliance="SVG, X11, XPM" />
  <color name="DarkBlue" red="0" green="0" blue="139" compliance="SVG, X11" />
  <color name="DarkCyan" red="0" green="139" blue="139" compliance="SVG, X11" />
  <color name="DarkGoldenrod" red="184" green="134" blue="11" compliance="SVG, X11, XPM" />
  <color name="DarkGray" red="169" green="169" blue="169" compliance="SVG, X11" />
  <color name="DarkGreen" red="0" green="100" blue="0" compliance="SVG, X11, XPM" />
  <color name="DarkGrey" red="169" green="169" blue="169" compliance="SVG, X11" />
  <color name="DarkKhaki" red="189" green="183" blue="107" compliance="SVG, X11, XPM" />
  <color name="DarkMagenta" red="139" green="0" blue="139" compliance="SVG, X11" />
  <color name="DarkOliveGreen" red="85" green="107" blue="47" compliance="SVG, X11, XPM" />
  <color name="DarkOrange" red="255" green="140" blue="0" compliance="SVG, X11, XPM" />
  <color name="DarkOrchid" red="153" green="50" blue="204" compliance="SVG, X11, XPM" />
  <color name="DarkRed" red="139" green="0" blue="0" compliance="SVG, X11" />
  <color name="DarkSalmon" red="233" green="150" blue="122" compliance="SVG, X11, XPM" />
  <color name="DarkSeaGreen" red="143" green="188" blue="143" compliance="SVG, X11, XPM" />
  <color name="DarkSlateBlue" red="72" green="61" blue="139" compliance="SVG, X11, XPM" />
  <color name="DarkSlateGray" red="47" green="79" blue="79" compliance="SVG, X11, XPM" />
  <color name="DarkSlateGrey" red="47" green="79" blue="79" compliance="SVG, X11" />
  <color name="DarkTurquoise" red="0" green="206" blue="209" compliance="SVG, X11, XPM" />
  <color name="DarkViolet" red="148" green="0" blue="211" compliance="SVG, X11, XPM" />
  <color name="DeepPink" red="255" green="20" blue="147" compliance="SVG, X11, XPM" />
  <color name="DeepSkyBlue" red="0" green="191" blue="255" compliance="SVG, X11, XPM" />
  <color name="DimGray" red="105" green="105" blue="105" compliance="SVG, X11, XPM" />
  <color name="DimGrey" red="105" green="105" blue="105" compliance="SVG, X11" />
  <color name="DodgerBlue" red="30" green="144" blue="255" compliance="SVG, X11, XPM" />
  <color name="firebrick" red="178" green="34" blue="34" compliance="SVG, X11, XPM" />
  <color name="FloralWhite" red="255" green="250" blue="240" compliance="SVG, X11, XPM" />
  <color name="ForestGreen" red="34" green="139" blue="34" compliance="SVG, X11, XPM" />
  <color name="fractal" red="128" green="128" blue="128" compliance="SVG" />
  <color name="fuchsia" red="255" green="0" blue="255" compliance="SVG" />
  <color name="gainsboro" red="220" green="220" blue="220" compliance="SVG, X11, XPM" />
  <color name="GhostWhite" red="248" green="248" blue="255" compliance="SVG, X11, XPM" />
  <color name="goldenrod" red="218" green="165" blue="32" compliance="SVG, X11, XPM" />
  <color name="gray" red="126" green="126" blue="126" compliance="SVG" />
  <color name="green" red="0" green="128" blue="0" compliance="SVG" />
  <color name="grey" red="190" green="190" blue="190" compliance="SVG, X11" />
  <color name="grey0" red="0" green="0" blue="0" compliance="SVG, X11" />
  <color name="grey1" red="3" green="3" blue="3" compliance="SVG, X11" />
  <color name="grey10" red="26" green="26" blue="26" compliance="SVG, X11" />
  <color name="grey100" red="255" green="255" blue="255" compliance="SVG, X11" />
  <color name="grey11" red="28" green="28" blue="28" compliance="SVG, X11" />
  <color name="grey12" red="31" green="31" blue="31" compliance="SVG, X11" />
  <color name="grey13" red="33" green="33" blue="33" compliance="SVG, X11" />
  <color name="grey14" red="36" green="36" blue="36" compliance="SVG, X11" />
  <color name="grey15" red="38" green="38" blue="38" compliance="SVG, X11" />
  <color name="grey16" red="41" green="41" blue="41" compliance="SVG, X11" />
  <color name="grey17" red="43" green="43" blue="43" compliance="SVG, X11" />
  <color name="grey18" red="46" green="46" blue="46" compliance="SVG, X11" />
  <color name="grey19" red="48" green="48" blue="48" compliance="SVG, X11" />
  <color name="grey2" red="5" green="5" blue="5" compliance="SVG, X11" />
  <color name="grey20" red="51" green="51" blue="51" compliance="SVG, X11" />
  <color name="grey21" red="54" green="54" blue="54" compliance="SVG, X11" />
  <color name="grey22" red="56" green="56" blue="56" compliance="SVG, X11" />
  <color name="grey23" red="59" green="59" blue="59" compliance="SVG, X11" />
  <color name="grey24" red="61" green="61" blue="61" compliance="SVG, X11" />
  <color name="grey25" red="64" green="64" blue="64" compliance="SVG, X11" />
  <color name="grey26" red="66" green="66" blue="66" compliance="SVG, X11" />
  <color name="grey27" red="69" green="69" blue="69" compliance="SVG, X11" />
  <color name="grey28" red="71" green="71" blue="71" compliance="SVG, X11" />
  <color name="grey29" red="74" green="74" blue="74" compliance="SVG, X11" />
  <color name="grey3" red="8" green="8" blue="8" compliance="SVG, X11" />
  <color name="grey30" red="77" green="77" blue="77" compliance="SVG, X11" />
  <color name="grey31" red="79" green="79" blue="79" compliance="SVG, X11" />
  <color name="grey32" red="82" green="82" blue="82" compliance="SVG, X11" />
  <color name="grey33" red="84" green="84" blue="84" compliance="SVG, X11" />
  <color name="grey34" red="87" green="87" blue="87" compliance="SVG, X11" />
  <color name="grey35" red="89" green="89" blue="89" compliance="SVG, X11" />
  <color name="grey36" red="92" green="92" blue="92" compliance="SVG, X11" />
  <color name="grey37" red="94" green="94" blue="94" compliance="SVG, X11" />
  <color name="grey38" red="97" green="97" blue="97" compliance="SVG, X11" />
  <color name="grey39" red="99" green="99" blue="99" compliance="SVG, X11" />
  <color name="grey4" red="10" green="10" blue="10" compliance="SVG, X11" />
  <color name="grey40" red="102" green="102" blue="102" compliance="SVG, X11" />
  <color name="grey41" red="105" green="105" blue="105" compliance="SVG, X11" />
  <color name="grey42" red="107" green="107" blue="107" compliance="SVG, X11" />
  <color name="grey43" red="110" green="110" blue="110" compliance="SVG, X11" />
  <color name="grey44" red="112" green="112" blue="112" compliance="SVG, X11" />
  <color name="grey45" red="115" green="115" blue="115" compliance="SVG, X11" />
  <color name="grey46" red="117" green="117" blue="117" compliance="SVG, X11" />
  <color name="grey47" red="120" green="120" blue="120" compliance="SVG, X11" />
  <color name="grey48" red="122" green="122" blue="122" compliance="SVG, X11" />
  <color name="grey49" red="125" green="125" blue="125" compliance="SVG, X11" />
  <color name="grey5" red="13" green="13" blue="13" compliance="SVG, X11" />
  <color name="grey50" red="127" green="127" blue="127" compliance="SVG, X11" />
  <color name="grey51" red="130" green="130" blue="130" compliance="SVG, X11" />
  <color name="grey52" red="133" green="133" blue="133" compliance="SVG, X11" />
  <color name="grey53" red="135" green="135" blue="135" compliance="SVG, X11" />
  <color name="grey54" red="138" green="138" blue="138" compliance="SVG, X11" />
  <color name="grey55" red="140" green="140" blue="140" compliance="SVG, X11" />
  <color name="grey56" red="143" green="143" blue="143" compliance="SVG, X11" />
  <color name="grey57" red="145" green="145" blue="145" compliance="SVG, X11" />
  <color name="grey58" red="148" green="148" blue="148" compliance="SVG, X11" />
  <color name="grey59" red="150" green="150" blue="150" compliance="SVG, X11" />
  <color name="grey6" red="15" green="15" blue="15" compliance="SVG, X11" />
  <color name="grey60" red="153" green="153" blue="153" compliance="SVG, X11" />
  <color name="grey61" red="156" green="156" blue="156" compliance="SVG, X11" />
  <color name="grey62" red="158" green="158" blue="158" compliance="SVG, X11" />
  <color name="grey63" red="161" green="161" blue="161" compliance="SVG, X11" />
  <color name="grey64" red="163" green="163" blue="163" compliance="SVG, X11" />
  <color name="grey65" red="166" green="166" blue="166" compliance="SVG, X11" />
  <color name="grey66" red="168" green="168" blue="168" compliance="SVG, X11" />
  <color name="grey67" red="171" green="171" blue="171" compliance="SVG, X11" />
  <color name="grey68" red="173" green="173" blue="173" compliance="SVG, X11" />
  <color name="grey69" red="176" green="176" blue="176" compliance="SVG, X11" />
  <color name="grey7" red="18" green="18" blue="18" compliance="SVG, X11" />
  <color name="grey70" red="179" green="179" blue="179" compliance="SVG, X11" />
  <color name="grey71" red="181" green="181" blue="181" compliance="SVG, X11" />
  <color name="grey72" red="184" green="184" blue="184" compliance="SVG, X11" />
  <color name="grey73" red="186" green="186" blue="186" compliance="SVG, X11" />
  <color name="grey74" red="189" green="189" blue="189" compliance="SVG, X11" />
  <color name="grey75" red="191" green="191" blue="191" compliance="SVG, X11" />
  <color name="grey76" red="194" green="194" blue="194" compliance="SVG, X11" />
  <color name="grey77" red="196" green="196" blue="196" compliance="SVG, X11" />
  <color name="grey78" red="199" green="199" blue="199" compliance="SVG, X11" />
  <color name="grey79" red="201" green="201" blue="201" compliance="SVG, X11" />
  <color name="grey8" red="20" green="20" blue="20" compliance="SVG, X11" />
  <color name="grey80" red="204" green="204" blue="204" compliance="SVG, X11" />
  <color name="grey81" red="207" green="207" blue="207" compliance="SVG, X11" />
  <color name="grey82" red="209" green="209" blue="209" compliance="SVG, X11" />
  <color name="grey83" red="212" green="212" blue="212" compliance="SVG, X11" />
  <color name="grey84" red="214" green="214" blue="214" compliance="SVG, X11" />
  <color name="grey85" red="217" green="217" blue="217" compliance="SVG, X11" />
  <color name="grey86" red="219" green="219" blue="219" compliance="SVG, X11" />
  <color name="grey87" red="222" green="222" blue="222" compliance="SVG, X11" />
  <color name="grey88" red="224" green="224" blue="224" compliance="SVG, X11" />
  <color name="grey89" red="227" green="227" blue="227" compliance="SVG, X11" />
  <color name="grey9" red="23" green="23" blue="23" compliance="SVG, X11" />
  <color name="grey90" red="229" green="229" blue="229" compliance="SVG, X11" />
  <color name="grey91" red="232" green="232" blue="232" compliance="SVG, X11" />
  <color name="grey92" red="235" green="235" blue="235" compliance="SVG, X11" />
  <color name="grey93" red="237" green="237" blue="237" compliance="SVG, X11" />
  <color name="grey94" red="240" green="240" blue="240" compliance="SVG, X11" />
  <color name="grey95" red="242" green="242" blue="242" compliance="SVG, X11" />
  <color name="grey96" red="245" green="245" blue="245" compliance="SVG, X11" />
  <color name="grey97" red="247" green="247" blue="247" compliance="SVG, X11" />
  <color name="grey98" red="250" green="250" blue="250" compliance="SVG, X11" />
  <color name="grey99" red="252" green="252" blue="252" compliance="SVG, X11" />
  <color name="honeydew" red="240" green="255" blue="240" compliance="SVG, X11, XPM" />
  <color name="HotPink" red="255" green="105" blue="180" compliance="SVG, X11, XPM" />
  <color name="IndianRed" red="205" green="92" blue="92" compliance="SVG, X11, XPM" />
  <color name="indigo" red="75" green="0" blue="130" compliance="SVG" />
  <color name="ivory" red="255" green="255" blue="240" compliance="SVG, X11, XPM" />
  <color name="khaki" red="240" green="230" blue="140" compliance="SVG, X11, XPM" />
  <color name="lavender" red="230" green="230" blue="250" compliance="SVG, X11, XPM" />
  <color name="LavenderBlush" red="255" green="240" blue="245" compliance="SVG, X11, XPM" />
  <color name="LawnGreen" red="124" green="252" blue="0" compliance="SVG, X11, XPM" />
  <color name="LemonChiffon" red="255" green="250" blue="205" compliance="SVG, X11, XPM" />
  <color name="LightBlue" red="173" green="216" blue="230" compliance="SVG, X11, XPM" />
  <color name="LightCoral" red="240" green="128" blue="128" compliance="SVG, X11, XPM" />
  <color name="LightCyan" red="224" green="255" blue="255" compliance="SVG, X11, XPM" />
  <color name="LightGoldenrodYellow" red="250" green="250" blue="210" compliance="SVG, X11, XPM" />
  <color name="LightGray" red="211" green="211" blue="211" compliance="SVG, X11, XPM" />
  <color name="LightGreen" red="144" green="238" blue="144" compliance="SVG, X11" />
  <color name="LightGrey" red="211" green="211" blue="211" compliance="SVG, X11" />
  <color name="LightPink" red="255" green="182" blue="193" compliance="SVG, X11, XPM" />
  <color name="LightSalmon" red="255" green="160" blue="122" compliance="SVG, X11, XPM" />
  <color name="LightSeaGreen" red="32" green="178" blue="170" compliance="SVG, X11, XPM" />
  <color name="LightSkyBlue" red="135" green="206" blue="250" compliance="SVG, X11, XPM" />
  <color name="LightSlateGray" red="119" green="136" blue="153" compliance="SVG, X11, XPM" />
  <color name="LightSlateGrey" red="119" green="136" blue="153" compliance="SVG, X11" />
  <color name="LightSteelBlue" red="176" green="196" blue="222" compliance="SVG, X11, XPM" />
  <color name="LightYellow" red="255" green="255" blue="224" compliance="SVG, X11, XPM" />
  <color name="lime" red="0" green="255" blue="0" compliance="SVG" />
  <color name="LimeGreen" red="50" green="205" blue="50" compliance="SVG, X11, XPM" />
  <color name="linen" red="250" green="240" blue="230" compliance="SVG, X11, XPM" />
  <color name="magenta" red="255" green="0" blue="255" compliance="SVG" />
  <color name="maroon" red="128" green="0" blue="0" compliance="SVG" />
  <color name="MediumAquamarine" red="102" green="205" blue="170" compliance="SVG, X11, XPM" />
  <color name="MediumBlue" red="0" green="0" blue="205" compliance="SVG, X11, XPM" />
  <color name="MediumOrchid" red="186" green="85" blue="211" compliance="SVG, X11, XPM" />
  <color name="MediumPurple" red="147" green="112" blue="219" compliance="SVG, X11, XPM" />
  <color name="MediumSeaGreen" red="60" green="179" blue="113" compliance="SVG, X11, XPM" />
  <color name="MediumSlateBlue" red="123" green="104" blue="238" compliance="SVG, X11, XPM" />
  <color name="MediumSpringGreen" red="0" green="250" blue="154" compliance="SVG, X11, XPM" />
  <color name="MediumTurquoise" red="72" green="209" blue="204" compliance="SVG, X11, XPM" />
  <color name="MediumVioletRed" red="199" green="21" blue="133" compliance="SVG, X11, XPM" />
  <color name="MidnightBlue" red="25" green="25" blue="112" compliance="SVG, X11, XPM" />
  <color name="MintCream" red="245" green="255" blue="250" compliance="SVG, X11, XPM" />
  <color name="MistyRose" red="255" green="228" blue="225" compliance="SVG, X11, XPM" />
  <color name="moccasin" red="255" green="228" blue="181" compliance="SVG, X11, XPM" />
  <color name="NavajoWhite" red="255" green="222" blue="173" compliance="SVG, X11, XPM" />
  <color name="navy" red="0" green="0" blue="128" compliance="SVG, X11, XPM" />
  <color name="none" red="0" green="0" blue="0" opacity="255" compliance="SVG" />
  <color name="OldLace" red="253" green="245" blue="230" compliance="SVG, X11, XPM" />
  <color name="olive" red="128" green="128" blue="0" compliance="SVG" />
  <color name="OliveDrab" red="107" green="142" blue="35" compliance="SVG, X11, XPM" />
  <color name="opaque" opacity="0" compliance="SVG" />
  <color name="orange" red="255" green="165" blue="0" compliance="SVG, X11, XPM" />
  <color name="OrangeRed" red="255" green="69" blue="0" compliance="SVG, X11, XPM" />
  <color name="orchid" red="218" green="112" blue="214" compliance="SVG, X11, XPM" />
  <color name="PaleGoldenrod" red="238" green="232" blue="170" compliance="SVG, X11, XPM" />
  <color name="PaleGreen" red="152" green="251" blue="152" compliance="SVG, X11, XPM" />
  <color name="PaleTurquoise" red="175" green="238" blue="238" compliance="SVG, X11, XPM" />
  <color name="PaleVioletRed" red="219" green="112" blue="147" compliance="SVG, X11, XPM" />
  <color name="PapayaWhip" red="255" green="239" blue="213" compliance="SVG, X11, XPM" />
  <color name="PeachPuff" red="255" green="218" blue="185" compliance="SVG, X11, XPM" />
  <color name="peru" red="205" green="133" blue="63" compliance="SVG, X11, XPM" />
  <color name="pink" red="255" green="192" blue="203" compliance="SVG, X11, XPM" />
  <color name="plum" red="221" green="160" blue="221" compliance="SVG, X11, XPM" />
  <color name="PowderBlue" red="176" green="224" blue="230" compliance="SVG, X11, XPM" />
  <color name="purple" red="128" green="0" blue="128" compliance="SVG" />
  <color name="red" red="255" green="0" blue="0" compliance="SVG, X11, XPM" />
  <color name="RosyBrown" red="188" green="143" blue="143" compliance="SVG, X11, XPM" />
  <color name="RoyalBlue" red="65" green="105" blue="225" compliance="SVG, X11, XPM" />
  <color name="SaddleBrown" red="139" green="69" blue="19" compliance="SVG, X11, XPM" />
  <color name="salmon" red="250" green="128" blue="114" compliance="SVG, X11, XPM" />
  <color name="SandyBrown" red="244" green="164" blue="96" compliance="SVG, X11, XPM" />
  <color name="SeaGreen" red="46" green="139" blue="87" compliance="SVG, X11, XPM" />
  <color name="seashell" red="255" green="245" blue="238" compliance="SVG, X11, XPM" />
  <color name="sienna" red="160" green="82" blue="45" compliance="SVG, X11, XPM" />
  <color name="silver" red="192" green="192" blue="192" compliance="SVG" />
  <color name="SkyBlue" red="135" green="206" blue="235" compliance="SVG, X11, XPM" />
  <color name="SlateBlue" red="106" green="90" blue="205" compliance="SVG, X11, XPM" />
  <color name="SlateGray" red="112" green="128" blue="144" compliance="SVG, X11, XPM" />
  <color name="SlateGrey" red="112" green="128" blue="144" compliance="SVG, X11" />
  <color name="snow" red="255" green="250" blue="250" compliance="SVG, X11, XPM" />
  <color name="SpringGreen" red="0" green="255" blue="127" compliance="SVG, X11, XPM" />
  <color name="SteelBlue" red="70" green="130" blue="180" compliance="SVG, X11, XPM" />
  <color name="tan" red="210" green="180" blue="140" compliance="SVG, X11, XPM" />
  <color name="teal" red="0" green="128" blue="128" compliance="SVG" />
  <color name="thistle" red="216" green="191" blue="216" compliance="SVG, X11, XPM" />
  <color name="tomato" red="255" green="99" blue="71" compliance="SVG, X11, XPM" />
  <color name="transparent" opacity="255" compliance="SVG" />
  <color name="turquoise" red="64" green="224" blue="208" compliance="SVG, X11, XPM" />
  <color name="violet" red="238" green="130" blue="238" compliance="SVG, X11, XPM" />
  <color name="wheat" red="245" green="222" blue="179" compliance="SVG, X11, XPM" />
  <color name="white" red="255" green="255" blue="255" compliance="SVG, X11" />
  <color name="WhiteSmoke" red="245" green="245" blue="245" compliance="SVG, X11, XPM" />
  <color name="yellow" red="255" green="255" blue="0" compliance="SVG, X11, XPM" />
  <color name="YellowGreen" red="154" green="205" blue="50" compliance="SVG, X11, XPM" />
</colormap>
)QRL";

// Releases a record the registry hands back: its two strings first, since the pointers to them
// live in the record, and the record last. The signature is cleared while the memory still belongs
// to the record.
void FreeColorInfo(ColorInfo *entry)
{
  ReleaseMemory(&entry->path);
  ReleaseMemory(&entry->name);
  entry->signature = 0;
  ReleaseMemory(&entry);
}

// The registry keeps its last record, so appending does not walk the list: a
// file that includes the built-in list many times would otherwise take
// quadratic time.
RecordRegistry<ColorInfo> color_records(FreeColorInfo);
// The call is made for its effect during static initialisation; the constant only gives it a place
// to run. It has to stay below color_records, because objects in one source file are constructed
// in the order they are defined.
[[maybe_unused]] const bool color_records_registered = RegisterLibraryRecord(color_records.Lock());

// A sample value read from a configuration attribute, clamped to 0..255.
Quantum AttributeToQuantum(const char *value)
{
  // The clamp works on the long, before the cast, so "300" becomes 255 and "-5" becomes 0 instead
  // of wrapping in the narrower sample type. Text without a leading number reads as 0.
  const long v = std::strtol(value, nullptr, 10);
  return static_cast<Quantum>(v < 0 ? 0 : v > MaxSample ? MaxSample : v);
}

// A scaled rgb() component: the integer part toward zero, clamped to 0..255.
Quantum ComponentToQuantum(double value)
{
  // Written as a negated test so that a NaN, for which each comparison is false, also ends up as
  // 0.
  if (!(value > 0.0))
    return 0;
  // Large values are caught before the cast, because converting a double that the integer type
  // cannot hold is undefined in C++.
  if (value >= 255.0)
    return MaxSample;
  // The cast drops the fraction: 127.9 becomes 127, not 128.
  return static_cast<Quantum>(value);
}

// The record that the reader's attributes go to. ReadColorConfigureFile hands this function to the
// reader next to AppendColorInfo and SetColorAttribute.
ColorInfo *LastColorInfo()
{
  return color_records.Last();
}

// Starts a record for one "<color" element and links it into the list straight away;
// SetColorAttribute fills it in afterwards. Until a name attribute arrives the name is null, which
// is why the code that walks the list tests for it.
ColorInfo *AppendColorInfo(const char *path)
{
  ColorInfo *entry = static_cast<ColorInfo *>(AcquireMemory(sizeof(ColorInfo)));
  if (entry == nullptr)
    QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed",
                     "UnableToAllocateColorInfo");
  // Zeroing supplies the defaults for attributes an element leaves out: black, opacity 0, no
  // compliance and not stealth. The built-in "transparent" relies on this, as it gives only an
  // opacity and a compliance.
  std::memset(entry, 0, sizeof(*entry));
  entry->path = AcquireString(path);
  entry->signature = QuarleSignature;
  color_records.Append(entry);
  return entry;
}

// Stores one attribute of an element in its record. Keywords not listed here are ignored, so an
// unknown attribute does not stop the read.
void SetColorAttribute(ColorInfo *entry, const char *keyword, const char *value)
{
  if (LocaleCompare(keyword, "name") == 0)
  {
    // A second name attribute on the same element replaces the first, so the old string is
    // released before the pointer is overwritten.
    ReleaseMemory(&entry->name);
    entry->name = AcquireString(value);
  }
  else if (LocaleCompare(keyword, "red") == 0)
    entry->color.red = AttributeToQuantum(value);
  else if (LocaleCompare(keyword, "green") == 0)
    entry->color.green = AttributeToQuantum(value);
  else if (LocaleCompare(keyword, "blue") == 0)
    entry->color.blue = AttributeToQuantum(value);
  else if (LocaleCompare(keyword, "opacity") == 0)
    entry->color.opacity = AttributeToQuantum(value);
  else if (LocaleCompare(keyword, "compliance") == 0)
  {
    // Flags are added to those the record already has. The value is searched for substrings, so
    // separators and order do not matter: "SVG, X11" sets two flags and leaves the XPM one as it
    // was. The work is done in an int because or-ing enumerators gives an integer, which is cast
    // back at the end.
    int compliance = entry->compliance;
    if (std::strstr(value, "SVG") != nullptr)
      compliance |= SVGCompliance;
    if (std::strstr(value, "X11") != nullptr)
      compliance |= X11Compliance;
    if (std::strstr(value, "XPM") != nullptr)
      compliance |= XPMCompliance;
    entry->compliance = static_cast<ComplianceType>(compliance);
  }
  else if (LocaleCompare(keyword, "stealth") == 0)
    entry->stealth = LocaleCompare(value, "True") == 0;
}

// State of one colour-list read: the record that attributes go to.
// Scales a group of k hexadecimal digits to 0..255.
Quantum ScaleHexGroup(const char *digits, std::size_t k)
{
  // Digits are folded in from the left, four bits each, and the result is scaled by the largest
  // value k digits can hold. "8" is 8 of 15, so 255 x 8 / 15 + 0.5 = 136.5 gives 136; "80" is 128
  // of 255 and gives 128; "8000" is 32768 of 65535 and also gives 128.
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < k; i++)
  {
    const char c = digits[i];
    // ParseHexColor passes in only characters that isxdigit accepted, so whatever is neither a
    // decimal digit nor a lower-case letter must be 'A' to 'F'.
    const unsigned int nibble = c >= '0' && c <= '9'   ? c - '0'
                                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                       : c - 'A' + 10;
    value = (value << 4) | nibble;
  }
  // The 64-bit one matters: the longest group ParseHexColor makes has 8 digits, and 1 << 32 would
  // not fit in a 32-bit integer.
  const double maximum = static_cast<double>((std::uint64_t{1} << (4 * k)) - 1);
  // Adding 0.5 before the cast rounds to the nearest sample, and the full value still comes out as
  // 255 because 255.5 is cut back to 255.
  return static_cast<Quantum>(255.0 * static_cast<double>(value) / maximum + 0.5);
}

// Splits the digits after a '#' into three or four equal groups, chosen by how many digits there
// are. The colour is written only once the count has been accepted, so a failure leaves it as the
// caller had it.
bool ParseHexColor(const char *text, PixelPacket *color, ExceptionInfo *exception)
{
  // Counting stops at the first character that is not a hexadecimal digit, the terminator
  // included; what follows it is not looked at.
  std::size_t n = 0;
  while (std::isxdigit(static_cast<unsigned char>(text[n])))
    n++;
  // The length alone decides the layout. Twelve digits could be four groups of three but are taken
  // as three groups of four, and sixteen are four groups of four. Lengths in neither list, such as
  // 5 or 7, leave groups at 0.
  std::size_t groups = 0;
  if (n == 3 || n == 6 || n == 9 || n == 12)
    groups = 3;
  else if (n == 4 || n == 8 || n == 16 || n == 32)
    groups = 4;
  if (groups == 0)
  {
    ThrowException(exception, OptionWarning, "UnrecognizedColor", text);
    return false;
  }
  // Digits per sample: "ff8000" has 6 digits in 3 groups, so k is 2 and the groups are "ff", "80"
  // and "00".
  const std::size_t k = n / groups;
  color->red = ScaleHexGroup(text, k);
  color->green = ScaleHexGroup(text + k, k);
  color->blue = ScaleHexGroup(text + 2 * k, k);
  // The fourth group is an opacity in the sense of the colour list, where 0 is opaque and 255
  // transparent, so "#ff0000ff" is a fully transparent red. With three groups the colour is
  // opaque.
  color->opacity = groups == 4 ? ScaleHexGroup(text + 3 * k, k) : FullyOpaque;
  return true;
}

// Reads up to four comma-separated numbers of an rgb() tuple; a '%' anywhere
// makes every value a percentage of 255.
void ParseRGBTuple(const char *text, PixelPacket *color, bool with_opacity)
{
  // The tuple is copied because the text is const and has to be cut at the ')'. When there is no
  // ')', all the remaining text goes to the geometry parser.
  std::string inside(text);
  const std::size_t close = inside.find(')');
  if (close != std::string::npos)
    inside.erase(close);
  GeometryInfo info = {0.0, 0.0, 0.0, 0.0};
  const unsigned int flags = ParseGeometry(inside.c_str(), &info);
  // A percentage is taken as value x 255 / 100 so that every whole percent
  // that names an exact sample (20% is 51, 100% is 255) reaches it.
  const bool percent = (flags & PercentValue) != 0;
  // Multiplying before dividing matters because ComponentToQuantum drops fractions: a product a
  // hair under 51 would come out as 50. A percentage between two samples goes down, so 50% is
  // 127.5 and becomes 127.
  const auto scale = [percent](double value) { return percent ? value * 255.0 / 100.0 : value; };
  const double red = info.rho;
  // Values that were not given repeat the first one, so a tuple with the single number 50 is the
  // gray 50,50,50.
  const double green = (flags & HeightValue) != 0 ? info.sigma : info.rho;
  const double blue = (flags & YValue) != 0 ? info.xi : info.rho;
  // A fourth number counts only for the rgba() form; otherwise the opacity is 0. It is scaled like
  // the others, so with a '%' in the tuple an opacity of 100 means 255.
  const double opacity = with_opacity && (flags & XValue) != 0 ? info.psi : 0.0;
  color->red = ComponentToQuantum(scale(red));
  color->green = ComponentToQuantum(scale(green));
  color->blue = ComponentToQuantum(scale(blue));
  color->opacity = ComponentToQuantum(scale(opacity));
}
} // namespace

// Reads colour records into the shared list through three callbacks: one appends a record, one
// sets an attribute and one finds the current record.
bool ReadColorConfigureFile(const char *path, unsigned long depth, ExceptionInfo *exception)
{
  // GetColorInfo already holds this lock when it gets here through LoadWhenEmpty, so the lock has
  // to be one that a thread can take again while holding it.
  SemaphoreLock lock(color_records.Lock());
  const RecordReaderInfo<ColorInfo> registry = {
      path, builtin_colors, nullptr, "<color", AppendColorInfo, SetColorAttribute, LastColorInfo};
  (void)ReadRecordConfigureFile(registry, path, depth, exception);
  // Success means that the list has a record, whichever read put it there; the reader's own result
  // is discarded above.
  return color_records.Head() != nullptr;
}

// Finds a record by name, loading the list on first use. The record still belongs to the registry,
// so it must not be freed and is gone after DestroyColorInfo. A caller that walks on through next,
// or uses the record while other threads may change the list, must hold the registry's lock around
// the call and the use.
const ColorInfo *GetColorInfo(const char *name, ExceptionInfo *exception)
{
  // Taken before the emptiness test, so that two threads cannot both find the list empty and load
  // it twice.
  SemaphoreLock lock(color_records.Lock());
  color_records.LoadWhenEmpty([exception]
                              { (void)ReadColorConfigureFile("colors.qrl", 0, exception); });
  // Null and "*" ask for the whole list: the caller gets its head and follows next. No warning is
  // raised here, and the head is null when nothing could be loaded.
  if (name == nullptr || LocaleCompare(name, "*") == 0)
    return color_records.Head();
  // Blanks are not part of a name: "Light Blue" is LightBlue.
  char colorname[MaxTextSize];
  // The copy stops one short of the buffer to leave room for the terminator, so a longer name is
  // compared by its first MaxTextSize - 1 characters that are not spaces. Only the space character
  // is dropped; a tab stays part of the name.
  std::size_t length = 0;
  for (const char *p = name; *p != '\0' && length < MaxTextSize - 1; p++)
    if (*p != ' ')
      colorname[length++] = *p;
  colorname[length] = '\0';
  for (ColorInfo *p = color_records.Head(); p != nullptr; p = p->next)
  {
    if (LocaleCompare(colorname, p->name) != 0)
      continue;
    // Repeated names are found at once.
    color_records.MoveToFront(p);
    // The move has changed p's links, so the walk must end here: going on from p->next would start
    // again near the front of the list.
    return p;
  }
  // The warning carries the name as the caller wrote it, spaces included.
  ThrowException(exception, OptionWarning, "UnrecognizedColor", name);
  return nullptr;
}

// Turns a colour text into a pixel, trying the '#' form, then rgb( and rgba(, and last the colour
// list. The two tuple forms return true whatever the parentheses hold; the other two can fail,
// with the warning raised by ParseHexColor or GetColorInfo.
bool QueryColorDatabase(const char *name, PixelPacket *color, ExceptionInfo *exception)
{
  // The result is preset to transparent black, which is what the caller is left with when the
  // function returns false. The named colours "opaque" and "transparent" also build on it.
  color->red = 0;
  color->green = 0;
  color->blue = 0;
  color->opacity = FullyTransparent;
  // No text means opaque white: twelve digits are three groups of "ffff", each scaled to 255. The
  // test comes before leading blanks are skipped, so a text made only of blanks is not replaced
  // and goes on to the name lookup.
  if (name == nullptr || *name == '\0')
    name = "#ffffffffffff";
  while (std::isspace(static_cast<unsigned char>(*name)))
    name++;
  if (*name == '#')
  {
    // Parsing goes into a local pixel, and the result is copied only on success, so a bad text
    // leaves the transparent black set above.
    PixelPacket pixel;
    if (!ParseHexColor(name + 1, &pixel, exception))
      return false;
    *color = pixel;
    return true;
  }
  // The parenthesis is part of the compared prefix, so "rgba(" does not match here and the order
  // of the two tests does not matter.
  if (LocaleNCompare(name, "rgb(", 4) == 0)
  {
    ParseRGBTuple(name + 4, color, false);
    return true;
  }
  if (LocaleNCompare(name, "rgba(", 5) == 0)
  {
    ParseRGBTuple(name + 5, color, true);
    return true;
  }
  // GetColorInfo releases its own hold on return, so this outer one keeps the record alive until
  // its colour has been copied out.
  SemaphoreLock lock(color_records.Lock());
  const ColorInfo *entry = GetColorInfo(name, exception);
  if (entry == nullptr)
    return false;
  // These two names stand for an opacity, not a colour: only that is taken, and red, green and
  // blue keep the zeros set at the start, even if a colour file gives the entry other samples.
  if (LocaleCompare(entry->name, "opaque") == 0 || LocaleCompare(entry->name, "transparent") == 0)
    color->opacity = entry->color.opacity;
  else
    *color = entry->color;
  return true;
}

// Writes a pixel as text, in hexadecimal or decimal, at the precision of the given depth. The
// buffer must hold MaxTextSize bytes, and depths above 16 are all written as 32-bit samples.
void GetColorTuple(const PixelPacket *color, unsigned int depth, unsigned int matte,
                   unsigned int hex, char *tuple)
{
  // The scale repeats the 8-bit sample over the wider one, so that 0 stays 0 and 255 becomes the
  // widest value. 257 is 0x101 and turns 0xAB into 0xABAB; 16843009 is 0x01010101 and turns it
  // into 0xABABABAB. 255 x 16843009 is 4294967295, which still fits a 32-bit unsigned long.
  unsigned long scale = 1;
  const char *format;
  if (depth <= 8)
    format = hex ? (matte ? "#%02lX%02lX%02lX%02lX" : "#%02lX%02lX%02lX")
                 : (matte ? "(%3lu,%3lu,%3lu,%3lu)" : "(%3lu,%3lu,%3lu)");
  else if (depth <= 16)
  {
    scale = 257;
    format = hex ? (matte ? "#%04lX%04lX%04lX%04lX" : "#%04lX%04lX%04lX")
                 : (matte ? "(%5lu,%5lu,%5lu,%5lu)" : "(%5lu,%5lu,%5lu)");
  }
  else
  {
    scale = 16843009;
    format = hex ? (matte ? "#%08lX%08lX%08lX%08lX" : "#%08lX%08lX%08lX")
                 : (matte ? "(%10lu,%10lu,%10lu,%10lu)" : "(%10lu,%10lu,%10lu)");
  }
  // Opacity is passed whatever the format: the ones without matte have three conversions, and
  // printf ignores arguments left over. The unsigned long scale gives each product the type that
  // %lu expects.
  std::snprintf(tuple, MaxTextSize, format, scale * color->red, scale * color->green,
                scale * color->blue, scale * color->opacity);
}

// Always leaves text in name, which must hold MaxTextSize bytes: the name of a listed colour when
// the result is true, or a hexadecimal tuple when it is false.
bool QueryColorname(const Image *image, const PixelPacket *color, ComplianceType compliance,
                    char *name, ExceptionInfo *exception)
{
  {
    // Lookups reorder the list, so it is walked under its lock.
    SemaphoreLock lock(color_records.Lock());
    // The first match in list order wins, and GetColorInfo moves found names to the front. Cyan
    // and aqua are both 0,255,255, so which one is reported for that colour can depend on which
    // was looked up last.
    for (const ColorInfo *p = GetColorInfo("*", exception); p != nullptr; p = p->next)
    {
      // One shared flag is enough, so a mask of several standards accepts a colour that belongs to
      // any of them.
      if ((p->compliance & compliance) == 0 || p->name == nullptr)
        continue;
      // Opacity is part of the match: 0,0,0 with opacity 0 is found as "black", but with opacity
      // 255 only as an entry such as "none" or "transparent".
      if (p->color.red == color->red && p->color.green == color->green &&
          p->color.blue == color->blue && p->color.opacity == color->opacity)
      {
        FormatString(name, "%s", p->name);
        return true;
      }
    }
  }
  // The list is no longer needed here, and its lock was released at the end of the block above.
  // Without an image the tuple uses the library's sample depth and leaves the opacity out.
  const unsigned int depth = image != nullptr ? image->depth : SampleDepth;
  // An XPM tuple has no opacity and at most 16 bits a sample. The comparison is exact, so a mask
  // that combines XPM with another standard takes the other branch.
  if (compliance == XPMCompliance)
    GetColorTuple(color, depth < 16 ? depth : 16, false, true, name);
  else
    GetColorTuple(color, depth, image != nullptr && image->matte, true, name);
  return false;
}

// Compares two pixels as points in red, green and blue, with the image's fuzz as the greatest
// distance that still matches. Outside CMYK the opacity plays no part. In CMYK the opacity member
// holds the black ink, and both pixels are converted before they are measured.
bool detail::FuzzyColorMatchByDistance(const Image *image, const PixelPacket *p,
                                       const PixelPacket *q)
{
  const bool cmyk = image->colorspace == CMYKColorspace;
  // Shortcut for equal pixels with no fuzz. A pair that fails it still goes through the loop,
  // where two different CMYK pixels can match: with black at 255 in both, all their samples
  // convert to 0.
  if (image->fuzz == 0.0 && p->red == q->red && p->green == q->green && p->blue == q->blue &&
      (!cmyk || p->opacity == q->opacity))
    return true;
  // Squared once, so that no square root is needed. With a fuzz of 10 the limit is 100:
  // differences of 6, 8 and 0 add up to 100 and match, while 6, 8 and 1 add up to 101 and do not.
  const double fuzz = image->fuzz * image->fuzz;
  const Quantum *pc[3] = {&p->red, &p->green, &p->blue};
  const Quantum *qc[3] = {&q->red, &q->green, &q->blue};
  double distance = 0.0;
  for (int i = 0; i < 3; i++)
  {
    double a = *pc[i];
    double b = *qc[i];
    if (cmyk)
    {
      // Ink to light: what the colour ink lets through, dimmed by the black. Black 55 and cyan 105
      // give 200 x 150 / 255, about 117.6. The double operand keeps the fraction.
      a = (MaxSample - p->opacity) * (MaxSample - a) / MaxSample;
      b = (MaxSample - q->opacity) * (MaxSample - b) / MaxSample;
    }
    distance += (a - b) * (a - b);
    // Each term is a square, so the sum cannot come down again and the remaining samples need not
    // be looked at.
    if (distance > fuzz)
      return false;
  }
  return true;
}

// Prints the list in its current order, which earlier lookups may have changed, grouped by the
// file each record came from.
bool ListColorInfo(std::FILE *file, ExceptionInfo *exception)
{
  if (file == nullptr)
    file = stdout;
  // Held for the whole listing, because a lookup in another thread would relink the records during
  // the walk.
  SemaphoreLock lock(color_records.Lock());
  const char *path = nullptr;
  for (const ColorInfo *p = GetColorInfo("*", exception); p != nullptr; p = p->next)
  {
    // A new heading starts at the first record and wherever the path differs from that of the
    // record before. The null test on path comes before the comparison that uses it. Records moved
    // to the front by lookups can split one file's colours over several headings.
    if (p->previous == nullptr || path == nullptr || LocaleCompare(path, p->path) != 0)
    {
      if (p->previous != nullptr)
        std::fprintf(file, "\n");
      if (p->path != nullptr)
        std::fprintf(file, "Path: %.1024s\n\n", p->path);
      std::fprintf(file, "Name                   Color                          Compliance\n");
      std::fprintf(file, "-------------------------------------------------------------------"
                         "------------\n");
    }
    // Remembered before the stealth test, so that a hidden record still counts as the previous one
    // when the next path is compared.
    path = p->path;
    if (p->stealth)
      continue;
    const char *name = p->name != nullptr ? p->name : "";
    std::fprintf(file, "%.1024s", name);
    const std::size_t length = std::strlen(name);
    // Pads the name to 23 columns: "AliceBlue" has 9 letters and gets 14 spaces. The test also
    // keeps the unsigned subtraction from wrapping; a name of 23 letters or more gets no padding.
    if (length <= 22)
      std::fprintf(file, "%*s", static_cast<int>(23 - length), "");
    if (p->color.opacity != FullyOpaque)
      std::fprintf(file, "rgba(%5d,%5d,%5d,%5d)  ", p->color.red, p->color.green, p->color.blue,
                   p->color.opacity);
    else
      std::fprintf(file, "rgb(%5d,%5d,%5d)          ", p->color.red, p->color.green, p->color.blue);
    if (p->compliance & SVGCompliance)
      std::fprintf(file, "SVG ");
    if (p->compliance & X11Compliance)
      std::fprintf(file, "X11 ");
    if (p->compliance & XPMCompliance)
      std::fprintf(file, "XPM ");
    std::fprintf(file, "\n");
  }
  std::fflush(file);
  return true;
}

// Copies the names that match a pattern into a new array. The array and its strings belong to the
// caller. Only the first number_colors slots are filled, so the count, not a terminator, marks the
// end.
char **GetColorList(const char *pattern, unsigned long *number_colors)
{
  *number_colors = 0;
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  // One hold covers counting and copying, so the array sized from the first walk is large enough
  // for the second.
  SemaphoreLock lock(color_records.Lock());
  const ColorInfo *head = GetColorInfo("*", &exception);
  // A problem met while loading is not passed on to the caller. The head belongs to the registry,
  // so it outlives this exception.
  DestroyExceptionInfo(&exception);
  if (head == nullptr)
    return nullptr;
  // Counts every record, matching or not, which gives an upper limit without running the pattern
  // twice. The extra slot keeps the request above zero bytes.
  unsigned long count = 0;
  for (const ColorInfo *p = head; p != nullptr; p = p->next)
    count++;
  char **names = static_cast<char **>(AcquireMemory((count + 1) * sizeof(*names)));
  if (names == nullptr)
    return nullptr;
  // Counts the names stored, not the records seen, so the matches lie together at the start. If
  // nothing matches, the caller still gets an array to free, with a count of 0.
  unsigned long matched = 0;
  for (const ColorInfo *p = head; p != nullptr; p = p->next)
    if (!p->stealth && p->name != nullptr && GlobExpression(p->name, pattern))
      names[matched++] = AcquireString(p->name);
  *number_colors = matched;
  return names;
}

// Empties the list, which makes every ColorInfo pointer handed out earlier invalid. The next
// GetColorInfo finds the list empty and loads it again.
void DestroyColorInfo()
{
  color_records.Destroy();
}

namespace
{
// Presence map of every 24-bit red-green-blue value: counting the distinct
// colours of an image is one bit test per pixel.
class ColorPresence
{
public:
  // Must succeed once before the first Insert, which uses the map without testing it. The map is
  // cleared because a set bit means that the colour has been seen.
  bool Allocate()
  {
    bits_ = static_cast<std::uint64_t *>(AcquireMemory(words * sizeof(std::uint64_t)));
    if (bits_ != nullptr)
      std::memset(bits_, 0, words * sizeof(std::uint64_t));
    return bits_ != nullptr;
  }
  // Freeing in the destructor lets the image scans return from the middle of a row without
  // cleaning up by hand.
  ~ColorPresence() { ReleaseMemory(&bits_); }
  // True when the colour was not seen before.
  bool Insert(std::uint32_t rgb)
  {
    // The upper bits choose the word and the low six the bit in it: the value 65 is bit 1 of word
    // 1. The value must be below 2^24, which PackRGB ensures.
    std::uint64_t &word = bits_[rgb >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (rgb & 63);
    if ((word & bit) != 0)
      return false;
    word |= bit;
    return true;
  }

private:
  // 2^24 values at 64 to a word make 262144 words, or 2 MiB, whatever the size of the image.
  static constexpr std::size_t words = (std::size_t{1} << 24) / 64;
  std::uint64_t *bits_ = nullptr;
};

// Packs a pixel as red, green, blue from the top, so 1,2,3 is 0x010203. Opacity is left out, so
// pixels that differ only in opacity count as one colour for the code that uses this key.
inline std::uint32_t PackRGB(const PixelPacket &p)
{
  return (std::uint32_t{p.red} << 16) | (std::uint32_t{p.green} << 8) | p.blue;
}

// The position of a colour in a depth-first walk of the colour tree, whose
// child at each level is 4 x red bit + 2 x green bit + blue bit from bit 7 down.
std::uint32_t TreeOrder(const PixelPacket &p)
{
  // Eight levels of three bits give a 24-bit key that differs for any two colours, so the order
  // has no ties. A sample of 128 sets only the top level: blue gives 1 << 21, green 2 << 21 and
  // red 4 << 21, so they sort in that order.
  std::uint32_t key = 0;
  for (int bit = 7; bit >= 0; bit--)
    key = (key << 3) | (((p.red >> bit) & 1u) << 2) | (((p.green >> bit) & 1u) << 1) |
          ((p.blue >> bit) & 1u);
  return key;
}

// One line of the histogram. The printed opacity is that of the first pixel, since later ones of
// the same red, green and blue only raise the count.
struct HistogramEntry
{
  PixelPacket pixel; // the first pixel seen of this colour
  unsigned long count;
};

// Prints one line per colour in tree order: count, tuple and SVG name.
void PrintColorHistogram(const Image *image, std::vector<HistogramEntry> &entries, std::FILE *file,
                         ExceptionInfo *exception)
{
  // Sorts the caller's vector in place. The positions that GetNumberColors keeps in its index no
  // longer hold after this, so it may be called only when counting is over.
  std::sort(entries.begin(), entries.end(),
            [](const HistogramEntry &a, const HistogramEntry &b)
            { return TreeOrder(a.pixel) < TreeOrder(b.pixel); });
  // Progress is reported on every 256th line and on the last: with 600 colours, at 0, 256, 512 and
  // 599. A refusal ends the listing early.
  const std::uint64_t colors = entries.size();
  std::uint64_t leaf = 0;
  for (const HistogramEntry &entry : entries)
  {
    char tuple[MaxTextSize];
    char name[MaxTextSize];
    GetColorTuple(&entry.pixel, image->depth, image->matte, false, tuple);
    std::fprintf(file, "%10lu: %.1024s  ", entry.count, tuple);
    std::fprintf(file, "  ");
    (void)QueryColorname(image, &entry.pixel, SVGCompliance, name, exception);
    // For a colour with no SVG name this is the hexadecimal tuple QueryColorname wrote instead, so
    // its result need not be tested.
    std::fprintf(file, "%.1024s", name);
    std::fprintf(file, "\n");
    if ((leaf & 0xff) == 0 || leaf + 1 == colors)
      if (!ReportProgress("HistogramImageTag", static_cast<std::int64_t>(leaf), colors, exception))
        break;
    leaf++;
  }
}

// Opacity is not considered. Once the three samples are known to be equal, testing red for 0 or
// 255 settles the other two as well.
bool IsGrayPixel(const PixelPacket &p, bool monochrome)
{
  return p.red == p.green && p.green == p.blue && (!monochrome || p.red == 0 || p.red == MaxSample);
}

// Gray (and, with monochrome, black-or-white) test of the colormap or pixels.
bool IsGrayColors(const Image *image, bool monochrome, ExceptionInfo *exception)
{
  // A palette image is judged by its colormap without reading a pixel, so an entry that is not
  // gray makes the answer false even if no pixel uses it.
  if (image->storage_class == PseudoClass)
  {
    if (image->colormap == nullptr)
      return false;
    for (unsigned long i = 0; i < image->colors; i++)
      if (!IsGrayPixel(image->colormap[i], monochrome))
        return false;
    return true;
  }
  for (unsigned long y = 0; y < image->rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, exception);
    // A row that cannot be read also gives false, so a caller that must tell the two cases apart
    // has to look at the exception.
    if (p == nullptr)
      return false;
    for (unsigned long x = 0; x < image->columns; x++)
      if (!IsGrayPixel(p[x], monochrome))
        return false;
  }
  return true;
}
} // namespace

// Counts the distinct red, green and blue values in one pass over the image and, given a file,
// prints a histogram of them. 0 is returned when memory runs out or a row cannot be read, and
// nothing is printed then.
unsigned long GetNumberColors(const Image *image, std::FILE *file, ExceptionInfo *exception)
{
  ColorPresence presence;
  if (!presence.Allocate())
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToDetermineTheNumberOfImageColors");
    return 0;
  }
  // With a file the counts are kept too, one entry per colour in the order found.
  std::unordered_map<std::uint32_t, std::size_t> index;
  std::vector<HistogramEntry> entries;
  unsigned long colors = 0;
  // The map and the vector grow with the number of colours and throw when memory runs out; the
  // handler turns that into the library's own error and a result of 0.
  try
  {
    for (unsigned long y = 0; y < image->rows; y++)
    {
      const PixelPacket *p =
          AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, exception);
      if (p == nullptr)
        return 0;
      for (unsigned long x = 0; x < image->columns; x++)
      {
        // Insert decides between the branches. When it returns false, an earlier pixel of the same
        // colour took the first branch, so with a file the index already has an entry for the key.
        const std::uint32_t rgb = PackRGB(p[x]);
        if (presence.Insert(rgb))
        {
          colors++;
          if (file != nullptr)
          {
            // The position is taken before the push, when the size is exactly the slot the new
            // entry will get. Swapping the two lines would make the index point one past it.
            index.emplace(rgb, entries.size());
            entries.push_back({p[x], 1});
          }
        }
        else if (file != nullptr)
          entries[index[rgb]].count++;
      }
      // When the progress monitor asks to stop, the loop ends but the function does not fail: the
      // colours found so far are printed and returned.
      if (QuantumTick(static_cast<std::int64_t>(y), image->rows) &&
          !ReportProgress("  Compute image colors...  ", static_cast<std::int64_t>(y), image->rows,
                          exception))
        break;
    }
  }
  catch (const std::bad_alloc &)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToDetermineTheNumberOfImageColors");
    return 0;
  }
  if (file != nullptr)
  {
    std::fprintf(file, "\n");
    PrintColorHistogram(image, entries, file, exception);
    std::fflush(file);
  }
  return colors;
}

bool IsGrayImage(const Image *image, ExceptionInfo *exception)
{
  return IsGrayColors(image, false, exception);
}

// Black and white need not both occur; an image that is all white passes too.
bool IsMonochromeImage(const Image *image, ExceptionInfo *exception)
{
  return IsGrayColors(image, true, exception);
}

bool IsOpaqueImage(const Image *image, ExceptionInfo *exception)
{
  // Without matte the opacity samples carry no meaning, so the image counts as opaque and its
  // pixels are not read.
  if (!image->matte)
    return true;
  for (unsigned long y = 0; y < image->rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, exception);
    // An unreadable row gives false: the image is reported opaque only when every pixel has been
    // checked.
    if (p == nullptr)
      return false;
    for (unsigned long x = 0; x < image->columns; x++)
      if (p[x].opacity != FullyOpaque)
        return false;
  }
  return true;
}

// Tells whether the colours fit a palette of 256 entries. A failed allocation or an unreadable row
// also gives false, with the reason in the exception.
bool IsPaletteImage(const Image *image, ExceptionInfo *exception)
{
  // For a palette image the size of the colormap decides, not how many of its entries are used,
  // and the 2 MiB map is not allocated.
  if (image->storage_class == PseudoClass)
    return image->colors <= 256;
  ColorPresence presence;
  if (!presence.Allocate())
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToDetermineImageClass");
    return false;
  }
  unsigned long colors = 0;
  for (unsigned long y = 0; y < image->rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, exception);
    if (p == nullptr)
      return false;
    // The order of the operands matters: Insert must run for each pixel to mark it, and the count
    // goes up only for a new colour. The 257th distinct colour ends the scan, so an image with
    // many colours is usually settled in its first rows.
    for (unsigned long x = 0; x < image->columns; x++)
      if (presence.Insert(PackRGB(p[x])) && ++colors > 256)
        return false;
  }
  return true;
}

// Rewrites the red, green and blue of each pixel from the colormap entry its index names; opacity
// is left as it is. Needed after the colormap or the indexes change, so that the two agree again.
bool SyncImage(Image *image)
{
  // An empty colormap is refused as well, because the loop below falls back on entry 0 and needs
  // it to exist.
  if (image->storage_class != PseudoClass || image->colormap == nullptr || image->colors == 0)
    return false;
  // Set inside the row function and read after the pass, so a damaged image raises one error and
  // not one for each pixel.
  bool corrupt = false, unindexed = false;
  const bool ok = detail::ModifyImageRows(
      image, nullptr,
      [image, &corrupt, &unindexed](PixelPacket *q, IndexPacket *indexes, unsigned long columns)
      {
        // A row without indexes cannot be looked up. Its pixels stay as they are, and the function
        // returns false at the end.
        if (indexes == nullptr)
        {
          unindexed = true;
          return;
        }
        for (unsigned long x = 0; x < columns; x++)
        {
          // The index is checked before it is used to read the colormap. One that is out of range
          // is changed to 0 in the image itself: with 16 colours, index 16 becomes 0 and the pixel
          // takes the first colour.
          if (indexes[x] >= image->colors)
          {
            corrupt = true;
            indexes[x] = 0;
          }
          const PixelPacket &entry = image->colormap[indexes[x]];
          q[x].red = entry.red;
          q[x].green = entry.green;
          q[x].blue = entry.blue;
        }
      });
  if (corrupt)
    ThrowException(&image->exception, CorruptImageError, "InvalidColormapIndex", image->filename);
  // Indexes that had to be replaced do not make the result false; they show only in the image's
  // own exception.
  return ok && !unindexed;
}
