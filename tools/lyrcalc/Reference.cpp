/*
 * Keeps the language's reference in one constant table and serves it in three ways: looked up by
 * name, laid out as wrapped plain text, and as Markdown tables. FindReference returns a pointer
 * into the table, and the entry behind it can go straight to FormatEntry; ReferenceMarkdown walks
 * the table by itself. The kind string of an entry steers both the matching rule of the lookup and
 * the Markdown section, so an entry of a fourth kind would be matched by exact name and appear in
 * no section. Table order decides which entry a lookup finds first and the order of the printed
 * rows.
 */
#include "tools/lyrcalc/Reference.h"

#include <algorithm>
#include <cctype>

namespace lyr::lyrcalc {
namespace {

// Texts use "x" for a signal (any expression, usually a channel <NAME>), frequencies in Hz,
// times in seconds. "at 0" means the argument is evaluated at server time 0 in every block.
const std::vector<ReferenceEntry> kEntries = {
    {"function", "ln", "ln(x)",
     "Natural logarithm of each sample. A sample not above 0 is a domain error: reported through the math error "
     "log, the result there is -inf or NaN."},
    {"function", "lg", "lg(x)", "Decimal logarithm of each sample; not above 0 as for ln."},
    {"function", "exp", "exp(x)", "e to the power of each sample (single precision: above about 88.7 gives inf)."},
    {"function", "sqr", "sqr(x)", "Square of each sample."},
    {"function", "sqrt", "sqrt(x)",
     "Square root of each sample; a negative sample is a domain error (reported, NaN there)."},
    {"function", "sin", "sin(x)",
     "Sine of each sample (radians). The block is first shifted by whole periods of 2 pi chosen from the block's "
     "mean, so a slowly growing phase stays precise."},
    {"function", "cos", "cos(x)",
     "Cosine of each sample (radians); samples above 2 pi are reduced by whole periods, samples below -2 pi are "
     "not."},
    {"function", "trigen", "trigen(F)",
     "Triangle between 0 and 1, F in Hz read at the block time in every block. Starts at phase 2 pi F (not tied to "
     "the server time). A negative F runs the phase backwards (a mirrored triangle)."},
    {"function", "firinteg", "firinteg(x)",
     "Running sum of x (double-precision accumulator, never reset while the formula runs); not scaled by the "
     "sample period."},
    {"function", "firwb", "firwb(x)",
     "Whole-body weighting Wb (ISO 2631-1). Formula rate a multiple of 640 Hz (block size a multiple of 64), "
     "otherwise refused when built. Decimates to 640 Hz, weights with a 5120-tap FIR, interpolates back."},
    {"function", "firwc", "firwc(x)", "Whole-body weighting Wc; rates as firwb."},
    {"function", "firwd", "firwd(x)", "Whole-body weighting Wd; rates as firwb."},
    {"function", "firwe", "firwe(x)", "Whole-body weighting We; rates as firwb."},
    {"function", "firwj", "firwj(x)", "Whole-body weighting Wj; rates as firwb."},
    {"function", "firwk", "firwk(x)", "Whole-body weighting Wk; rates as firwb."},
    {"function", "firwm", "firwm(x)", "Whole-body weighting Wm (ISO 2631-2); rates as firwb."},
    {"function", "firfk", "firfk(x)", "Whole-body band limitation Fk; rates as firwb."},
    {"function", "firfm", "firfm(x)", "Whole-body band limitation Fm; rates as firwb."},
    {"function", "firwh", "firwh(x)",
     "Hand-arm weighting Wh (ISO 5349-1). Formula rate a multiple of 5000 Hz above 5000 Hz, otherwise refused "
     "when built. Decimates to 5000 Hz, weights with a 5000-tap FIR, interpolates back."},
    {"function", "firfh", "firfh(x)", "Hand-arm band limitation Fh; rates as firwh."},
    {"function", "maxfreq", "maxfreq(x)",
     "Frequency (Hz) of the strongest line of the last up to 2 s of x: Hamming window, FFT of the largest power of "
     "two below the samples held, the bin with the largest real part (not magnitude). Resolution fs / N: about "
     "0.61 Hz at 10 kHz once 2 s are held, coarse in the first blocks."},
    {"function", "atan", "atan(x)", "Arctangent of each sample, radians."},
    {"function", "incfall", "incfall(x)",
     "Count of falling steps so far: +1 whenever a sample is at least 0.999 below the one before. Never reset."},
    {"function", "incrise", "incrise(x)", "Count of rising steps (0.999 or more up) so far. Never reset."},
    {"function", "singen", "singen(F)",
     "Sine of amplitude 1, F in Hz read at the block time; the phase starts at 2 pi F t of the first block, so it "
     "is locked to server time; a change of F keeps the phase running."},
    {"function", "stddev", "stddev(x, T)",
     "Running standard deviation over the last T seconds (divisor count - 1). T read once, at the first block: "
     "below one sample it becomes two samples, above 1000 s it becomes 1000 s. Above 0.1001 s the result is the "
     "mean of per-0.1-s deviations, not the deviation of the whole window."},
    {"function", "crestfactor", "crestfactor(x, T)",
     "Running crest factor over T seconds: the larger distance of maximum and minimum from the mean, over the "
     "standard deviation; 0 for a constant signal. T as for stddev; long windows average per-block crest factors."},
    {"function", "max", "max(x, T)",
     "Running maximum over the last T seconds (T as for stddev). Before T seconds have passed: the maximum since "
     "the start."},
    {"function", "mean", "mean(x, T)", "Running mean over the last T seconds (T as for stddev)."},
    {"function", "min", "min(x, T)",
     "Running minimum over the last T seconds (T as for stddev; the length in "
     "samples rounds up where max rounds down)."},
    {"function", "firl", "firl(x, F)",
     "Low-pass, cut-off F Hz (at 0). Windowed-sinc (Hann) FIR whose length L follows the processor's tick rate "
     "(--tick-rate): L = tick rate * 0.03 / (2 fs), between 20 and 2000, raised to 2 fs / F for a low cut-off, "
     "limited by tick rate * 0.3 / (2 fs). The transition width is about 3.1 fs / L; when it exceeds F the filter "
     "cannot cut where asked, and the math error log says so once. F at or above fs / 2 becomes 0.4999 fs, not "
     "above 0 becomes 0.00001 fs. No gain normalisation."},
    {"function", "firh", "firh(x, F)",
     "High-pass, cut-off F Hz (at 0); length and width as firl. F equal to 0 becomes 0.00001 fs; a negative F is "
     "refused by the design (reported; the output is 0)."},
    {"function", "threshd", "threshd(x, L)", "max(x, L): x limited from below; L read every block at the block time."},
    {"function", "threshu", "threshu(x, L)", "min(x, L): x limited from above; L read every block at the block time."},
    {"function", "timeshift", "timeshift(x, d)",
     "x as it was d seconds earlier (d read every block at the block time): x is evaluated at t - d. A channel "
     "asked for a time not above 0 reads from time 0, so before d seconds of data exist the first block repeats; "
     "data older than the server's buffer (10 s of the fastest channel in lyrcalc) are no longer there."},
    {"function", "noiseb", "noiseb(F1, F2)",
     "White noise band-pass filtered between F1 and F2 Hz (at 0; order does not matter) by a 2000-tap "
     "windowed-sinc FIR. Edges at or above fs / 2 become 0.4999 fs, not above 0 become 0.00001 fs."},
    {"function", "noisep", "noisep(F1, F2)",
     "Pink noise (amplitude falling as 1 / sqrt(f)) between F1 and F2 Hz, built in the frequency domain "
     "(32768 bins); edges as noiseb."},
    {"function", "noised", "noised(F1, F2)",
     "Noise with a flat spectrum between F1 and F2 Hz, built in the frequency domain; the read position is shared "
     "by all noised of the process. Edges as noiseb."},
    {"function", "greater", "greater(a, b)", "1 where a > b, else 0 (also when either is not a number)."},
    {"function", "firbs", "firbs(x, F1, F2)",
     "Band-stop between F1 and F2 Hz (at 0; either order); length as firl with the lower edge; equal edges are "
     "0.0001 fs apart. Reported once when the transition width exceeds the band."},
    {"function", "firbp", "firbp(x, F1, F2)",
     "Band-pass between F1 and F2 Hz (at 0; either order); length as firl with the lower edge. A narrow band at a "
     "high rate needs more taps than the rule gives: reported once when the transition width (about 3.1 fs / L) "
     "exceeds the band."},
    {"function", "equal", "equal(a, b, level)", "1 where |a - b| < level, else 0 (sample by sample)."},
    {"function", "firbsin", "firbsin(x, F, B)",
     "FIR whose taps are a Hamming-windowed sine of F Hz scaled by sqrt(2) / sum of the window; fs / B taps "
     "(F, B at 0), never fewer than 10^8 / fs. Double precision."},
    {"function", "firbcos", "firbcos(x, F, B)", "As firbsin with a cosine: the quadrature partner."},
    {"function", "geterodin", "geterodin(x, F1, F2)",
     "Heterodyne: x times a sine of |F2 - F1| Hz, low-pass filtered at twice the lower frequency (F1, F2 at 0); "
     "the low-pass length follows the firl rule."},
    {"function", "fmgen", "fmgen(F1, F2, depth)",
     "Frequency-modulated sine: the higher of F1, F2 is the carrier, the lower the modulation (at 0); deviation "
     "carrier * depth from the second block on (the first block is the plain carrier). A frequency equal to 0 "
     "becomes 0.00001 fs, one at or above fs / 2 becomes 0.4999 fs; a negative one keeps its value."},
    {"function", "equal3", "equal3(a, b, level)",
     "Three-valued comparison: 1 where a - b > level, -1 where a - b < -level, else 0."},
    {"function", "amgen", "amgen(F1, F2, level, depth)",
     "Amplitude-modulated sine: sin(carrier) * (sin(modulation) * depth * level + level); the higher frequency is "
     "the carrier; all four read at 0 (a channel argument gives its value at time 0). Frequencies as fmgen."},
    {"function", "pulsegen", "pulsegen(V1, V2, TD, TR, TF, TW, PER)",
     "Pulse train: V1 for the delay TD, then periods of PER seconds: rise over TR to V2, width TW at V2, fall over "
     "TF to V1, rest at V1. Times in seconds, read at the first block; PER below TR + TW + TF becomes that sum. The "
     "phase follows the server time of the first block."},
    {"function", "stepgen", "stepgen(T1, V1, T2, V2, ...)",
     "Periodic staircase: V1 for T1 seconds, V2 for T2 seconds, ...; 2 to 40 arguments, an even count; read at 0. "
     "The period is locked to server time 0. All durations 0: the output stays 0."},
    {"function", "pwlgen", "pwlgen(T1, V1, T2, V2, ...)",
     "Periodic piecewise-linear wave: a ramp over T1 seconds from 0 to V1, then over T2 from V1 to V2, ...; "
     "arguments as stepgen; each ramp ends just before its target."},
    {"function", "firafch", "firafch(x, \"file.dtn\"[d])",
     "Filter whose magnitude response comes from a \".dtn\" file (Windows-1251 text: a header with \"до F Гц\" and "
     "\" - STEP Гц)\", then one line per step with the gain after a tab), resampled to the block size. The file "
     "must exist when the formula is checked; a file that cannot be read at build time gives a flat response (all "
     "0) and one message in the math error log naming it. The digit d is required and not used."},
    {"function", "impwidth", "impwidth(x, a, b)",
     "Duration (s) of the last run of equal samples whose length lay between a and b seconds (read every block; "
     "the lower bound is at least 0.001 s, the upper at most 10 s); 0 until one has ended."},
    {"function", "radiotoner", "radiotoner(D, P, F)",
     "Rectangular tone burst: D seconds of a sine of F Hz every P seconds (P below D becomes D), 0 between; "
     "locked to server time; read at the first block."},
    {"function", "radiotoneg", "radiotoneg(D, P, F)",
     "Tone burst with the envelope exp(-((c - D/2)^2 / D^1.75)), c the sample within the burst (not a normalised "
     "Gaussian); as radiotoner otherwise."},
    {"function", "radiolfm", "radiolfm(D, P, F, W)",
     "Linear chirp burst from F to F + W Hz over D seconds, every P seconds."},
    {"function", "radiologfm", "radiologfm(D, P, F, W)", "Logarithmic chirp burst, as radiolfm."},
    {"function", "radiophm", "radiophm(F, P, m, N)",
     "Phase-coded burst: N chips (Barker code of length 2, 3, 4, 5, 7, 11 or 13; another N becomes 4) of m carrier "
     "periods each at F Hz, every P seconds."},

    {"operator", "+", "a + b", "Sum, priority 1."},
    {"operator", "*", "a * b", "Product, priority 2."},
    {"operator", "-", "a - b", "Difference, priority 1. Binary only: there is no unary minus, write !x or (0-x)."},
    {"operator", "/", "a / b",
     "Quotient, priority 2: a * (1 / b') where b' is b with every magnitude below 0.11627197265625 raised to it, "
     "sign kept, so 1/0 gives 8.6004 and 1/0.1 gives 8.6004 too. Division never divides by less."},
    {"operator", "%", "a % b", "Remainder truncated toward zero with the sign of a (fmod; not rounded): 7.5%2 is 1.5."},
    {"operator", "^", "a ^ b",
     "Power, priority 3, left-associative: 2^3^2 is 64. A negative base is taken as 0: (0-8)^(1/3) gives 0."},
    {"operator", "!", "!x",
     "Negation, a prefix operator of priority 3 (2! is also read, as !2). Two in a row need parentheses: !(!x); "
     "!!x is refused."},
    {"operator", "|", "|x",
     "Absolute value, a prefix operator: |x| with two bars is the absolute value of the absolute value of what "
     "follows the second bar, not a closing bracket."},

    {"constant", "<time>", "<time>", "Server time of each sample, seconds (double precision, stored as float)."},
    {"constant", "<whitenoise>", "<whitenoise>",
     "White noise, mean 0, variance 1, between -6 and 6 (sum of 12 uniform draws minus 6). Each formula has its "
     "own generator, starting from the same seed."},
    {"constant", "<g>", "<g>", "6.6725984 (gravitational constant, without its power of ten)."},
    {"constant", "<e>", "<e>", "1.6021774 (electron charge, without its power of ten)."},
    {"constant", "<k>", "<k>", "1.380625 (Boltzmann constant, without its power of ten)."},
    {"constant", "<pi>", "<pi>", "3.1415927."},
    {"constant", "<exp>", "<exp>", "2.7182817 (Euler's number)."},
    {"constant", "<me>", "<me>", "9.109389 (electron mass, without its power of ten)."},
    {"constant", "<mp>", "<mp>", "1.672623 (proton mass, without its power of ten)."},
    {"constant", "<c>", "<c>", "2.9979246 (speed of light, without its power of ten)."},
    {"constant", "<r>", "<r>", "8.31451 (gas constant); only the lower-case <r> compiles."},
};

// Works byte by byte on a copy, leaving the caller's text as it was. The cast to unsigned char is
// needed because std::tolower is undefined for negative values other than EOF, and bytes of
// non-ASCII UTF-8 text are negative where char is signed.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// Hands out the table itself, not a copy, so references and pointers to its entries hold until the
// program's static objects are destroyed. The table is filled during static initialisation, so
// initialisers of static objects in other source files must not rely on it.
const std::vector<ReferenceEntry>& Reference() { return kEntries; }

// Scans the table from the top and returns the first match. Functions are matched without regard
// to case, operators and constants exactly, and a constant also by its name without the angle
// brackets. The pointer belongs to the table and must not be deleted. An unknown or empty name
// gives null, so the caller has to test the result before passing the entry to FormatEntry, which
// takes a reference.
const ReferenceEntry* FindReference(std::string_view name) {
    // Folded once, ahead of the loop. Only the name asked for is folded, not the table's side, so
    // the name of a function entry has to be written in lower case or it could not be found.
    const std::string lower = Lower(name);
    for (const ReferenceEntry& e : kEntries) {
        const std::string_view entry = e.name;
        // "SIN" finds sin, while "<PI>" finds nothing, because a constant is compared with the
        // name as typed. The string_view around the kind makes the test compare characters.
        if (std::string_view(e.kind) == "function" ? lower == entry : name == entry) return &e;
        // Lets "pi" find <pi>. A function of the same name wins because the functions stand
        // earlier in the table: "exp" gives the function exp, and only "<exp>" gives Euler's
        // number. Moving the constants ahead of the functions would change that. The name is
        // copied into a std::string because a string literal and a string_view cannot be joined
        // with + directly.
        if (std::string_view(e.kind) == "constant" && "<" + std::string(name) + ">" == entry) return &e;
    }
    return nullptr;
}

// Puts the signature on a line of its own and fills the description below it word by word,
// indented by four spaces and up to 100 characters wide. Width is counted in bytes, so a line with
// Cyrillic letters, two bytes each in UTF-8, breaks earlier than it would by visible columns. The
// signature is not wrapped.
std::string FormatEntry(const ReferenceEntry& entry) {
    std::string out = std::string(entry.signature) + "\n";
    // Starts out holding just the indent, so a size above 4 means that the line already has text.
    // Both tests in the loop rely on this; a different indent has to be changed here, in the reset
    // after a break and in those two tests.
    std::string line = "    ";
    std::string_view text = entry.text;
    while (!text.empty()) {
        // For the last word find gives npos, and substr then takes all that is left.
        const std::size_t space = text.find(' ');
        const std::string_view word = text.substr(0, space);
        // The 1 is the space that would go before the word. A line of 95 characters still takes a
        // word of 4 (95 + 1 + 4 = 100), but a word of 5 makes 101 and starts a new line. The first
        // condition keeps a word too long for any line from pushing out a blank one: such a word
        // stands alone and runs past the limit, as words are not split.
        if (line.size() > 4 && line.size() + 1 + word.size() > 100) {
            out += line + "\n";
            line = "    ";
        }
        // Separates words within a line; the first word follows the indent directly.
        if (line.size() > 4) line += ' ';
        line += word;
        // The npos case needs its own branch: npos + 1 wraps around to 0, so substr would return
        // the same text again and the loop would not end.
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    }
    // The loop writes a line only when the next word does not fit, so the last line is still
    // pending here. The closing line break lets entries be printed one after another.
    return out + line + "\n";
}

// Passes over the whole table once per kind. Each section therefore gathers its entries wherever
// they stand, in table order, and an entry placed among those of another kind still lands under
// its own heading.
std::string ReferenceMarkdown() {
    std::string out;
    // Runs parallel to titles: the same index gives the kind to select and the heading to print. A
    // further kind needs an element in both arrays and a higher loop bound.
    const char* kinds[] = {"function", "operator", "constant"};
    const char* titles[] = {"Functions", "Operators", "Constants"};
    for (int k = 0; k < 3; ++k) {
        // The row of dashes is what makes Markdown read the lines as a table, and its two cells
        // must match the two cells of each row written below.
        out += std::string("### ") + titles[k] + "\n\n| form | what it does |\n|---|---|\n";
        for (const ReferenceEntry& e : kEntries) {
            // kinds[k] is a plain pointer; with the string_view on the left the comparison goes by
            // characters, not by address.
            if (std::string_view(e.kind) != kinds[k]) continue;
            // A bar would end the table cell; a "<" outside code would start an HTML tag.
            std::string sig, text;
            // The signature ends up between backticks, where "<" is shown as it is and an entity
            // would be printed literally, so only the bar is escaped: |x becomes \|x, while <pi>
            // stays unchanged.
            for (char c : std::string_view(e.signature)) sig += c == '|' ? std::string("\\|") : std::string(1, c);
            // Descriptions stand outside code, so "<" is replaced here as well. Going byte by byte
            // does not damage UTF-8 text, since the bytes of a multi-byte character are all 0x80
            // or above and cannot equal a bar or "<". Both arms of each choice are std::string
            // because the conditional operator needs one common type.
            for (char c : std::string_view(e.text))
                text += c == '|' ? std::string("\\|") : c == '<' ? std::string("&lt;") : std::string(1, c);
            out += "| `" + sig + "` | " + text + " |\n";
        }
        // The blank line ends the table before the next heading; the text as a whole ends with one
        // too.
        out += "\n";
    }
    return out;
}

}  // namespace lyr::lyrcalc
