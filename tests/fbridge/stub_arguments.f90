! The stubs' argument checks as a Fortran program meets them, through the
! module: character attribute values of a wider number type, JPEG's four
! parameter words both ways, and a character chunk of data that is not
! chunked.  Codes: 6 bad arguments, 51 not chunked, 59 a stub failed.
program stub_arguments
  use fbridge_api
  implicit none
  character(len=256) :: dir
  integer :: sd, sds, plain, dims(2), chunk(2), prm(5), back(5), comp, origin(2)
  character(len=4) :: four
  character(len=64) :: text

  call get_command_argument(1, dir)
  sd = sfstart(trim(dir) // '/arguments.nqx', 4)
  if (sd == -1) stop 1

  ! Four INT32 values (24) need 16 bytes: a 4-byte string is refused; one
  ! value fits.
  four = 'abcd'
  if (sfscatt(sd, 'counts', 24, 4, four) /= -1) stop 2
  if (hevalue(1) /= 6) stop 3
  if (sfsattr(sd, 'counts', 24, 4, four) /= -1) stop 4
  if (sfscatt(sd, 'counts', 24, 1, four) /= 0) stop 5
  if (sfscatt(sd, 'units', 4, 4, four) /= 0) stop 6

  ! JPEG (7) on 8 x 8 chunks of UINT8 (21) data: images of 999 x 999 are
  ! refused as the C call refuses them; 8 x 8 come back whole.
  dims = (/ 16, 16 /)
  sds = sfcreate(sd, 'image', 21, 2, dims)
  if (sds == -1) stop 7
  chunk = (/ 8, 8 /)
  prm = (/ 75, 1, 999, 999, -5 /)
  if (sfschnk(sds, chunk, 7, prm) /= -1) stop 8
  prm = (/ 75, 1, 8, 8, -5 /)
  if (sfschnk(sds, chunk, 7, prm) /= 0) stop 9
  back = -7
  if (sfgcompress(sds, comp, back) /= 0) stop 10
  if (comp /= 7) stop 11
  if (any(back /= (/ 75, 1, 8, 8, -7 /))) then
    print *, 'sfgcompress gave', back
    stop 12
  end if

  ! Character chunks of plain data: the library's reason under the stub's.
  plain = sfcreate(sd, 'plain', 4, 2, dims)
  if (plain == -1) stop 13
  origin = 0
  text = repeat('x', 64)
  if (sfwcchnk(plain, origin, text) /= -1) stop 14
  if (hevalue(1) /= 59) stop 15
  if (hevalue(2) /= 51) stop 15

  if (sdendaccess(plain) /= 0) stop 16
  if (sdendaccess(sds) /= 0) stop 17
  if (sdend(sd) /= 0) stop 18
end program stub_arguments
