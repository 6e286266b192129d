# Draws the comparison of bench/compare.sh: each contender's exchanges per
# second, and its latency at p50 and p99, side by side in one SVG.
# Usage: gnuplot -e "data='TSV'; out='SVG'; machine='TEXT'" bench/comparison.gp
# TSV: one line per contender: name, exchanges/s, p50 µs, p99 µs (medians).
set terminal svg size 1100,460 dynamic font "sans,13" background rgb "white"
set output out
set datafile separator "\t"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border rgb "#333333"
set boxwidth 0.9
set grid ytics lc rgb "#dddddd"
set xtics nomirror rotate by -25 left
set ytics nomirror
set border 3
set yrange [0:*]
set bmargin 6

set multiplot layout 1,2 title machine font "sans,13"

set title "exchanges per second (median; higher is better)"
unset key
plot data using 2:xtic(1) lc rgb "#4477aa"

set title "latency in µs (median of the rounds; lower is better)"
set key top left
plot data using 3:xtic(1) title "p50" lc rgb "#66ccee", \
     '' using 4 title "p99" lc rgb "#ee6677"

unset multiplot
