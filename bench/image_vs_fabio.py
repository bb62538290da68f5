#!/usr/bin/python3
# Times libimage against fabio (Debian's python3-fabio) on the same files in
# the same run and prints both times and their ratio:
#   decoding a 3450 x 3450 MAR345 image (target: at most 0.3 x fabio),
#   writing a 2304 x 2304 16-bit SMV image (target: within 1.5 x fabio),
#   reading it back (target: within 3 x fabio; fabio keeps 16-bit pixels,
#   libimage widens every pixel to 32 bits).
# Usage: bench/image_vs_fabio.py [path of zel-image_bench]
import json, os, subprocess, sys, tempfile, time
import numpy, fabio
from fabio.mar345image import mar345image
from fabio.adscimage import adscimage

REPEATS = 5
ROUNDS = 3


def best_of(function, repeats=REPEATS):
    best = float('inf')
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best * 1000.0


def image(size, seed):
    # Diffraction-like: smooth background, noise and spots, with neighbouring
    # values within 16-bit differences (fabio's packer cannot write wider ones).
    rng = numpy.random.default_rng(seed)
    y, x = numpy.mgrid[0:size, 0:size]
    data = (300 + 150 * numpy.sin(x / 40.0) * numpy.cos(y / 55.0)).astype(numpy.int64)
    data += rng.poisson(20, (size, size))
    spots = rng.integers(0, size, (size * size // 1000, 2))
    data[spots[:, 0], spots[:, 1]] += rng.integers(100, 30000, len(spots))
    return data


def zel_times(bench, filters, environment):
    # Best of the repetitions, as for fabio: both sides see the same machine.
    result = subprocess.run([bench, '--benchmark_filter=' + filters, '--benchmark_format=json',
                             '--benchmark_repetitions=%d' % REPEATS], env=dict(os.environ, **environment),
                            check=True, capture_output=True, text=True)
    report = json.loads(result.stdout)
    best = {}
    for run in report['benchmarks']:
        if run.get('run_type') == 'aggregate':
            continue
        name = run.get('run_name', run['name'])
        best[name] = min(best.get(name, float('inf')), run['real_time'])
    return best


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.join(here, '..', 'build', 'bin', 'zel-image_bench')
    bench = sys.argv[1] if len(sys.argv) > 1 else default
    with tempfile.TemporaryDirectory(prefix='zel-image-vs-fabio-') as folder:
        mar = os.path.join(folder, 'plate.mar3450')
        plate = image(3450, 1)
        plate[100, 200] = 100000  # a few high-intensity pixels
        plate[3000, 17] = 250000
        mar345image(data=plate.astype(numpy.uint32), header={}).write(mar)
        smv_data = numpy.clip(image(2304, 2), 0, 65535).astype(numpy.uint16)
        smv = os.path.join(folder, 'frame.img')
        header = {'TYPE': 'unsigned_short', 'BYTE_ORDER': 'little_endian', 'PIXEL_SIZE': '0.0816'}

        # Rounds alternate between the two sides so that both see the same
        # load of the machine; each side keeps its best time.
        best = {}
        for _ in range(ROUNDS):
            fabio_side = {
                'decode': best_of(lambda: fabio.open(mar).data),
                'write': best_of(lambda: adscimage(data=smv_data, header=header).write(smv)),
                'read': best_of(lambda: fabio.open(smv).data),
            }
            zel = zel_times(bench, 'BM_Mar345Decode|BM_SmvWrite/2304|BM_SmvReadGiven',
                            {'ZEL_BENCH_MAR345': mar, 'ZEL_BENCH_SMV': smv})
            zel_side = {'decode': zel['BM_Mar345Decode'], 'write': zel['BM_SmvWrite/2304'],
                        'read': zel['BM_SmvReadGiven']}
            for key in fabio_side:
                best[('fabio', key)] = min(best.get(('fabio', key), float('inf')), fabio_side[key])
                best[('zel', key)] = min(best.get(('zel', key), float('inf')), zel_side[key])
        fabio_decode, fabio_write, fabio_read = (best[('fabio', k)] for k in ('decode', 'write', 'read'))
        zel = {'BM_Mar345Decode': best[('zel', 'decode')], 'BM_SmvWrite/2304': best[('zel', 'write')],
               'BM_SmvReadGiven': best[('zel', 'read')]}

    rows = [
        ('MAR345 3450x3450 decode', zel['BM_Mar345Decode'], fabio_decode, 0.3),
        ('SMV 2304x2304 16-bit write', zel['BM_SmvWrite/2304'], fabio_write, 1.5),
        ('SMV 2304x2304 16-bit read', zel['BM_SmvReadGiven'], fabio_read, 3.0),
    ]
    print('%-28s %10s %10s %7s %8s' % ('case', 'zel ms', 'fabio ms', 'ratio', 'target'))
    failed = False
    for name, zel_ms, fabio_ms, target in rows:
        ratio = zel_ms / fabio_ms
        failed |= ratio > target
        print('%-28s %10.1f %10.1f %7.2f %8s%s' % (name, zel_ms, fabio_ms, ratio, '<= %.1f' % target,
                                                  '' if ratio <= target else '  MISSED'))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
